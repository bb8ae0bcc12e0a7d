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
  Failed,               // anything else: file system errors, a job that failed
};

constexpr RequestError request_error(AcquisitionFault fault) {
  switch (fault) {
    case AcquisitionFault::NotFoundToMove:
    case AcquisitionFault::NothingToDelete:
    case AcquisitionFault::NoPlaceToCreate:
      return RequestError::InvalidAcquisitionName;
    case AcquisitionFault::NotFoundToRead:
    case AcquisitionFault::NotDeletable:
      return RequestError::NoSuchAcquisition;
    case AcquisitionFault::NameTaken:
      return RequestError::AlreadyExists;
    case AcquisitionFault::DestinationUnusable:
    case AcquisitionFault::BadInput:
    case AcquisitionFault::NoMiscData:
      return RequestError::InvalidArguments;
    case AcquisitionFault::NoSuchEvent:
      return RequestError::EventIndexOutOfBounds;
    case AcquisitionFault::SourceIsOutput:
      return RequestError::AcquisitionIsOutput;
    case AcquisitionFault::Failed:
      return RequestError::Unknown;
  }
  return RequestError::Unknown;
}

}  // namespace tarn
