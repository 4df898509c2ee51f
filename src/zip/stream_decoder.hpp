#pragma once
// What the decoders over libraries share (inside zip/ only): feeding a
// library's step from the entry's chunks, and telling a cut-off stream from
// a finished one, with the error texts that follow from it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "zip/decoder.hpp"
#include "zip/errors.hpp"

namespace zip::detail {

// Both sides of one library call, in the form every library understands.
struct Buffers {
  const std::uint8_t* next_in = nullptr;
  std::size_t avail_in = 0;
  std::uint8_t* next_out = nullptr;
  std::size_t avail_out = 0;
};

// `too_large`: the stream needs more memory than any entry may have.
enum class Step { more, end, corrupt, too_large };

// A decoder over a library whose streams are pushed through in steps:
// `Derived::step(buffers, input_done)` makes one call of the library.
template <class Derived>
class StreamDecoder : public Decoder {
 public:
  support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) final {
    io_.next_out = out.data();
    io_.avail_out = out.size();
    while (!ended_ && io_.avail_out > 0) {
      if (io_.avail_in == 0 && !in.at_end()) {
        auto chunk = in.next();
        if (!chunk) return chunk.failure();
        io_.next_in = chunk->data();
        io_.avail_in = chunk->size();
      }
      bool input_done = io_.avail_in == 0 && in.at_end();
      std::size_t in_before = io_.avail_in;
      std::size_t out_before = io_.avail_out;
      Step step = static_cast<Derived*>(this)->step(io_, input_done);
      if (step == Step::corrupt) return invalid(std::string("Corrupt ") + Derived::NAME + " data");
      if (step == Step::too_large)
        return unsupported(std::string(Derived::NAME) + " dictionary is larger than 256 MiB");
      if (step == Step::end) {
        ended_ = true;
        break;
      }
      if (input_done && io_.avail_in == in_before && io_.avail_out == out_before) {
        return invalid(std::string(Derived::NAME) + " data ends early");
      }
    }
    return out.size() - io_.avail_out;
  }

 private:
  Buffers io_;
  bool ended_ = false;
};

// A decoder of type D whose library has been set up, as make_decoder()
// hands it out.
template <class D, class... Args>
support::Result<std::unique_ptr<Decoder>> started(Args&&... args) {
  auto decoder = std::make_unique<D>(std::forward<Args>(args)...);
  if (!decoder->init()) return invalid(std::string("Could not start the ") + D::NAME + " decoder");
  return std::unique_ptr<Decoder>(std::move(decoder));
}

}  // namespace zip::detail
