// The HTTP request and response types every part of the HTTP service passes around.
//
// Requests are whole messages with string bodies (read in full before a handler runs).
// A response body is text held in memory, used as a std::string, or, for answers too large
// to hold once per client, bytes streamed from a `StreamedBytes` source: the connection writes
// the head with the source's size as Content-Length, then asks the source for one piece at a
// time and sends it before asking for the next, so a client that does not read holds one
// piece, not the answer. Plain value types; a source belongs to the one response holding it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>
#include <tl/expected.hpp>

namespace tarn {

// Bytes of a known size read piece by piece. `next` answers the next piece (valid until the
// following call), an empty piece once `size()` bytes were given, or the text of a failure;
// it may wait (for a blocking read done elsewhere) but never blocks the calling thread.
class StreamedBytes {
 public:
  virtual ~StreamedBytes() = default;
  virtual std::uint64_t size() const = 0;
  virtual boost::asio::awaitable<tl::expected<std::string_view, std::string>> next() = 0;
};

struct ResponseBody {
  // The text of the body (empty for a streamed one) and, when set, the source streamed instead.
  class value_type : public std::string {
   public:
    using std::string::string;
    using std::string::operator=;
    value_type() = default;
    value_type(std::string text) : std::string(std::move(text)) {}

    std::shared_ptr<StreamedBytes> streamed;
  };

  static std::uint64_t size(const value_type& body) {
    return body.streamed ? body.streamed->size() : body.std::string::size();
  }

  // Serializes the text. The body of a streamed one is never written by a serializer (the
  // connection sends it itself): asking for it is an error rather than a silent empty body.
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    // (The serializer makes the writer before it writes the head, also for the head alone.)
    void init(boost::beast::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      if (body_.streamed) {
        ec = boost::beast::http::error::bad_method;
        return boost::none;
      }
      ec = {};
      return {{const_buffers_type(body_.data(), body_.std::string::size()), false}};
    }

   private:
    const value_type& body_;
  };
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<ResponseBody>;

}  // namespace tarn
