// The ways an acquisition endpoint can fail, named by what went wrong, and the one mapping
// from each to the request error its client is told.
//
// Clients rely on answers that differ between endpoints: a name that is no acquisition is
// "no acquisition with the given name" where the acquisition is read, made the output or
// deleted (there: a name that resolves to something other than a directory inside the root),
// but "acquisition name is invalid" where it is the source of a move, a new acquisition's
// name whose directory cannot be made, or a delete's name that resolves to nothing. Anything
// wrong with a move's destination is "invalid arguments". The acquisition being recorded
// into is never moved ("acquisition is the current output"): its writer would lose its place.
//
// A name that is not one plain path component (empty, ".", "..", or holding "/" or NUL) is
// never joined to the root, as it could reach outside it. It is answered the way the
// endpoint answers a name that leads to no acquisition inside the root: the `outside` fault
// each endpoint passes when it checks the name.
//
// A parsed event is answered only when it is exactly what the acquisition's parser gives, with
// pedestals when they were asked for and are usable. Pedestals that do not fit the event are
// refused ("pedestals do not match the event") rather than answered uncorrected: a client
// that asked for corrected values is never given raw ones under the same keys.
//
// Thread safety: a pure function.
#pragma once

#include "server/request_error.h"

namespace tarn {

enum class AcquisitionFault {
  NotFoundToRead,       // show, event, misc data, set output: the name is no acquisition
  NotFoundToMove,       // move: the source is no acquisition
  NothingToDelete,      // delete: the name (or the root) resolves to nothing
  NotDeletable,         // delete: it resolves to something other than a directory in the root
  NameTaken,            // create: something of that name exists
  NoPlaceToCreate,      // create: the directory cannot be made there (missing parent)
  DestinationUnusable,  // move: the destination is taken, not a plain name, or refused
  BadInput,             // metadata that is not Metadata YAML, an unknown misc data type
  NoMiscData,           // no misc data of that type was written
  NoSuchEvent,          // the event index is past the last event
  SourceIsOutput,       // move: the source is the storage worker's output
  NoOutput,             // parsed event: no name given and nothing is being recorded
  NoEvents,             // parsed event: the newest event asked for, and there is none
  NoParser,             // parsed event: the model has no parser
  Unreadable,           // parsed event: the event's bytes could not be read
  Unparsable,           // parsed event: the parser refuses the event's bytes
  PedestalsMismatch,    // parsed event: the pedestals lack a cell that the event needs
  Failed,               // anything else: file system errors, a job that failed
};

constexpr RequestError request_error(AcquisitionFault fault) {
  switch (fault) {
    case AcquisitionFault::NotFoundToMove:
    case AcquisitionFault::NothingToDelete:
    case AcquisitionFault::NoPlaceToCreate: return RequestError::InvalidAcquisitionName;
    case AcquisitionFault::NotFoundToRead:
    case AcquisitionFault::NotDeletable: return RequestError::NoSuchAcquisition;
    case AcquisitionFault::NameTaken: return RequestError::AlreadyExists;
    case AcquisitionFault::DestinationUnusable:
    case AcquisitionFault::BadInput:
    case AcquisitionFault::NoMiscData: return RequestError::InvalidArguments;
    case AcquisitionFault::NoSuchEvent: return RequestError::EventIndexOutOfBounds;
    case AcquisitionFault::SourceIsOutput: return RequestError::AcquisitionIsOutput;
    case AcquisitionFault::NoOutput: return RequestError::NoOutputAcquisition;
    case AcquisitionFault::NoEvents: return RequestError::NoEvents;
    case AcquisitionFault::NoParser: return RequestError::NoParserForModel;
    case AcquisitionFault::Unreadable: return RequestError::EventReadFailed;
    case AcquisitionFault::Unparsable: return RequestError::EventParseFailed;
    case AcquisitionFault::PedestalsMismatch: return RequestError::PedestalsMismatch;
    case AcquisitionFault::Failed: return RequestError::Unknown;
  }
  return RequestError::Unknown;
}

}  // namespace tarn
