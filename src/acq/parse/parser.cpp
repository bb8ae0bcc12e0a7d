/*
 * Puts one gate of format-selected checks in front of the format's own functions, so that parsing
 * and length validation refuse the same basic faults before format code sees the bytes.
 */
#include "acq/parse/parser.h"

#include "acq/parse/words.h"

namespace tarn {

namespace {

tl::expected<void, ParsingError> check_event(const EventChecks& checks,
                                             std::span<const std::uint8_t> event,
                                             const ParamsCache& p) {
  if (checks.nonempty && event.empty()) return tl::unexpected(ParsingError::MissingData);
  if (checks.whole_words && event.size() % 2 != 0)
    return tl::unexpected(ParsingError::UnexpectedLength);
  // Exactly 65536 channels pass and 65537 fail, before a format can size its slots from the count.
  if (checks.bounded_channels && p.channels > kMaxChannels)
    return tl::unexpected(ParsingError::InvalidParameters);
  return {};
}

}  // namespace

// `Parser::for_params`, `event_kind_of_model` and `parse_event` look the model string up in
// the table of board models and live beside it (acq/board_models.cpp).

tl::expected<Event, ParsingError> Parser::parse(std::span<const std::uint8_t> event) const {
  Event out;
  auto r = parse_into(event, out);
  // A failed parse may leave `out` partly filled, so only the error leaves here.
  if (!r) return tl::unexpected(r.error());
  return out;
}

tl::expected<void, ParsingError> Parser::parse_into(std::span<const std::uint8_t> event,
                                                    Event& out) const {
  // A refusal here leaves `out` untouched, still holding whatever an earlier event put there.
  if (auto ok = check_event(format_->checks, event, cache_); !ok) return ok;
  return format_->parse_into(event, cache_, kind_, out);
}

tl::expected<void, ParsingError> Parser::fast_validate(std::span<const std::uint8_t> event) const {
  // Tested before the shared checks, so a model without a length check accepts even an empty or
  // odd-sized event that `parse_into` may refuse.
  if (!format_->fast_validate) return {};
  if (auto ok = check_event(format_->checks, event, cache_); !ok) return ok;
  return format_->fast_validate(event, cache_);
}

}  // namespace tarn
