/*
 * Turns a finished answer into the body of an httplib response. Both entry points bring their
 * input to shared, immutable text and pass it to put, which sets the status, picks the encoding
 * and applies the truncate fault. From there the bytes go either to set_content or to provide,
 * which installs a callback that sends them whole, slowly or in part. The callback captures the
 * shared pointer, since httplib runs it after these functions have returned.
 */
#include "delivery.hpp"

#include <chrono>
#include <memory>
#include <thread>

namespace emulator {
namespace {

using Bytes = std::shared_ptr<const std::string>;

/// Sends `bytes` as they are, or spoilt by `fault`, with a known length.
void provide(httplib::Response &response, const Bytes &bytes, const char *content_type,
             BodyFault fault) {
  if (bytes->empty()) {
    // A length-known provider needs a length; nothing to compress either.
    response.set_content(std::string(), content_type);
    return;
  }
  switch (fault) {
  case BodyFault::drip:
    response.set_content_provider(
        bytes->size(), content_type,
        [bytes](std::size_t offset, std::size_t, httplib::DataSink &sink) {
          // Writing one byte per call makes httplib call again with the next offset until the
          // announced length is reached; a 10-byte body takes about ten seconds and holds its
          // worker thread meanwhile.
          std::this_thread::sleep_for(std::chrono::seconds(1));
          return sink.write(bytes->data() + offset, 1);
        });
    return;
  case BodyFault::cut:
    response.set_content_provider(
        bytes->size(), content_type,
        [bytes](std::size_t offset, std::size_t, httplib::DataSink &sink) {
          // Five bytes give a half of 2, so two go out; a one-byte body gives 0 and nothing of it
          // is sent.
          const std::size_t half = bytes->size() / 2;
          if (offset < half) {
            sink.write(bytes->data() + offset, half - offset);
          }
          return false; // a failed provider makes the server drop the connection
        });
    return;
  case BodyFault::none:
  case BodyFault::truncate:
    break;
  }
  response.set_content_provider(
      bytes->size(), content_type,
      [bytes](std::size_t offset, std::size_t length, httplib::DataSink &sink) {
        return sink.write(bytes->data() + offset, length);
      });
}

void put(const httplib::Request &request, httplib::Response &response, int status,
         const Bytes &text, const std::shared_ptr<CompressedDocument> &document,
         const char *content_type, const Delivery &delivery) {
  response.status = status;
  // Halving comes before any encoding and the fault passed on is none, so the announced length
  // matches the shortened text: 7 bytes go out as a well-formed answer of 3.
  if (delivery.fault == BodyFault::truncate) {
    provide(response, std::make_shared<const std::string>(text->substr(0, text->size() / 2)),
            content_type, BodyFault::none);
    return;
  }
  Encoding encoding = Encoding::identity;
  Bytes bytes = text;
  if (document != nullptr && delivery.compression) {
    encoding = preferred_encoding(request.get_header_value("Accept-Encoding"));
    bytes = document->in(encoding);
  }
  // Spoilt bodies must not leave here, because drip and cut need the provider's control over each
  // write.
  if (document == nullptr && delivery.compression && delivery.fault == BodyFault::none) {
    response.set_content(*text, content_type);
    return;
  }
  if (encoding != Encoding::identity) {
    response.set_header("Content-Encoding", encoding_name(encoding));
  }
  provide(response, bytes, content_type, delivery.fault);
}

} // namespace

void deliver(const httplib::Request &request, httplib::Response &response, const Answer &answer,
             const Delivery &delivery) {
  if (answer.document != nullptr) {
    // The identity copy is shared, not copied: it may be tens of megabytes.
    const Bytes text = answer.document->in(Encoding::identity);
    put(request, response, answer.status, text, answer.document, "application/json", delivery);
    return;
  }
  put(request, response, answer.status, std::make_shared<const std::string>(answer.body.dump()),
      nullptr, "application/json", delivery);
}

void deliver_text(const httplib::Request &request, httplib::Response &response, int status,
                  std::string text, const Delivery &delivery) {
  put(request, response, status, std::make_shared<const std::string>(std::move(text)), nullptr,
      "text/plain", delivery);
}

} // namespace emulator
