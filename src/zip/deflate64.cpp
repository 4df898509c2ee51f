// Deflate64 ("enhanced deflate", method 9): deflate with a 64 KiB window,
// length code 285 meaning 3 plus 16 extra bits instead of 258, and the two
// distance codes 30 and 31 (32769 and 49153, 14 extra bits each). No
// library in reach decodes it, so it is decoded here.

#include <array>
#include <cstdint>
#include <vector>

#include "zip/decoder.hpp"
#include "zip/errors.hpp"

namespace zip {

namespace {

// Decodes a deflate64 stream incrementally, so one call may stop in the middle of a match or a
// stored block and the next resumes there. Compressed bytes pass from the input chunk into a
// 64-bit bit buffer, and Huffman tables or plain bit reads turn them into literals, matches and
// block headers. Each output byte goes both to the caller and into a circular window from which
// later matches copy. A small state machine in the read loop moves from block header to block body
// and back until the final block ends.
constexpr unsigned MAX_CODE_BITS = 15;
// A power of two, so masking a position wraps it. The farthest distance, 49153 + 16383 = 65536, is
// exactly this size.
constexpr std::uint32_t WINDOW_SIZE = 1u << 16;

constexpr std::array<std::uint16_t, 29> LENGTH_BASE = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                       15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                       67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> LENGTH_EXTRA = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
constexpr std::array<std::uint32_t, 32> DISTANCE_BASE = {
    1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
    49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
    2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> DISTANCE_EXTRA = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                         4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                         10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
// Code lengths arrive in this order, so a block that sends fewer than 19 leaves the symbols at the
// tail with length 0, meaning unused.
constexpr std::array<std::uint8_t, 19> CODE_LENGTH_ORDER = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                            11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as one lookup table indexed by the next
// `bits` input bits (least significant first); each slot holds
// symbol << 4 | code length, and 0 for bit patterns the code leaves unused.
struct HuffmanTable {
  std::vector<std::uint16_t> slots;
  unsigned bits = 0;

  // False for an over-subscribed code. Incomplete codes are allowed; their
  // unused patterns are caught when met.
  bool build(const std::uint8_t* lengths, unsigned count) {
    // Codes of one length are consecutive numbers in symbol order, so the lengths alone determine
    // them. Lengths {1, 2, 2} give the codes 0, 10 and 11.
    std::array<unsigned, MAX_CODE_BITS + 1> per_length{};
    // Starting at 1 gives a code with no symbols a two-slot table of zeros, which decode() reports
    // as corrupt.
    bits = 1;
    for (unsigned i = 0; i < count; ++i) {
      ++per_length[lengths[i]];
      if (lengths[i] > bits) bits = lengths[i];
    }
    // Unused symbols must not take up code space in the two loops below.
    per_length[0] = 0;
    int left = 1;
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
      // Counts the codes still free at this length: each one left over from the shorter length
      // splits in two. Three codes of length 1 give 2 - 3 = -1, which is over-subscribed.
      left = (left << 1) - static_cast<int>(per_length[len]);
      if (left < 0) return false;
    }
    std::array<unsigned, MAX_CODE_BITS + 1> next_code{};
    unsigned code = 0;
    for (unsigned len = 1; len <= MAX_CODE_BITS; ++len) {
      code = (code + per_length[len - 1]) << 1;
      next_code[len] = code;
    }
    slots.assign(std::size_t{1} << bits, 0);
    for (unsigned symbol = 0; symbol < count; ++symbol) {
      unsigned len = lengths[symbol];
      if (len == 0) continue;
      unsigned value = next_code[len]++;
      unsigned reversed = 0;
      // Codes are sent from their most significant bit, but the table is indexed with the first
      // bit read lowest, so the code is mirrored: 110 becomes 011.
      for (unsigned i = 0; i < len; ++i) reversed |= ((value >> i) & 1u) << (len - 1 - i);
      // Every index whose low `len` bits match gets the symbol, whatever bits follow. With a 2-bit
      // table, the 1-bit code 0 fills slots 0 and 2.
      for (std::size_t slot = reversed; slot < slots.size(); slot += std::size_t{1} << len) {
        slots[slot] = static_cast<std::uint16_t>(symbol << 4 | len);
      }
    }
    return true;
  }
};

class Deflate64Decoder final : public Decoder {
 public:
  Deflate64Decoder() : window_(WINDOW_SIZE) {}

  // Pass the same source on every call: unread bytes of its current chunk are kept between calls.
  // A failure discards the count of bytes already written by that call.
  support::Result<std::size_t> read(InputSource& in, std::span<std::uint8_t> out) override {
    in_ = &in;
    std::size_t produced = 0;
    while (produced < out.size()) {
      if (copy_left_ > 0) {
        // A match copies from the window, a stored block from the input.
        while (copy_left_ > 0 && produced < out.size()) {
          std::uint8_t byte;
          // Stored bytes also go through the bit buffer, because refill() may already have pulled
          // some of them in.
          if (state_ == State::stored) {
            auto value = take(8);
            if (!value) return value.failure();
            byte = static_cast<std::uint8_t>(*value);
          } else {
            // Reading one byte at a time lets a match overlap its own output: distance 1 with
            // length 5 repeats the last byte five times. At distance 65536 the source is the very
            // slot emit() overwrites next, so the read must come first.
            byte = window_[(position_ - copy_distance_) & (WINDOW_SIZE - 1)];
          }
          emit(out[produced++], byte);
          --copy_left_;
        }
        if (copy_left_ == 0 && state_ == State::stored)
          state_ = final_ ? State::done : State::header;
        continue;
      }
      if (state_ == State::done) break;
      if (state_ == State::header) {
        if (auto started = start_block(); !started) return started.failure();
        continue;
      }
      auto symbol = decode(literals_);
      if (!symbol) return symbol.failure();
      if (*symbol < 256) {
        emit(out[produced++], static_cast<std::uint8_t>(*symbol));
      } else if (*symbol == 256) {
        state_ = final_ ? State::done : State::header;
      } else if (auto match = start_match(*symbol - 257); !match) {
        return match.failure();
      }
    }
    return produced;
  }

 private:
  enum class State { header, stored, huffman, done };

  static support::Failure corrupt() { return detail::invalid("Corrupt deflate64 data"); }
  static support::Failure cut_off() { return detail::invalid("deflate64 data ends early"); }

  void emit(std::uint8_t& slot, std::uint8_t byte) {
    slot = byte;
    window_[position_ & (WINDOW_SIZE - 1)] = byte;
    ++position_;
  }

  // Tops the bit buffer up to at least 57 bits, or as far as the input goes.
  support::Result<void> refill() {
    // At 56 bits or fewer a whole byte still fits in the 64-bit buffer.
    while (bit_count_ <= 56) {
      if (chunk_.empty()) {
        // Ends the loop when the input runs out. This is not an error here; the callers check
        // whether they got enough bits.
        if (in_->at_end()) return {};
        auto next = in_->next();
        if (!next) return next.failure();
        chunk_ = *next;
        continue;
      }
      bit_buffer_ |= std::uint64_t{chunk_.front()} << bit_count_;
      bit_count_ += 8;
      chunk_ = chunk_.subspan(1);
    }
    return {};
  }

  // Removes and returns the next `count` bits, first bit lowest. A count of 0 yields 0 without
  // touching the input; the largest used is 32.
  support::Result<std::uint32_t> take(unsigned count) {
    if (bit_count_ < count) {
      if (auto filled = refill(); !filled) return filled.failure();
      if (bit_count_ < count) return cut_off();
    }
    auto value = static_cast<std::uint32_t>(bit_buffer_ & ((std::uint64_t{1} << count) - 1));
    bit_buffer_ >>= count;
    bit_count_ -= count;
    return value;
  }

  // Looks up a full table index but consumes only the bits of the code found, so those after a
  // short code stay for the next read.
  support::Result<unsigned> decode(const HuffmanTable& table) {
    if (bit_count_ < table.bits) {
      if (auto filled = refill(); !filled) return filled.failure();
    }
    // Past the end of the input the buffer reads as zero bits; a code that
    // needs them is caught by the length check.
    std::uint16_t slot = table.slots[bit_buffer_ & ((std::uint64_t{1} << table.bits) - 1)];
    unsigned length = slot & 15u;
    if (length == 0) return corrupt();
    if (length > bit_count_) return cut_off();
    bit_buffer_ >>= length;
    bit_count_ -= length;
    return static_cast<unsigned>(slot >> 4);
  }

  // Reads the rest of a match in stream order: length extra bits, distance code, distance extra
  // bits. It only records the copy, which the read loop then carries out. Distance code 30 with
  // extra bits 5 gives 32769 + 5 = 32774.
  support::Result<void> start_match(unsigned length_code) {
    // The fixed code also has symbols 286 and 287, which arrive here as 29 and 30 and have no
    // length.
    if (length_code >= LENGTH_BASE.size()) return corrupt();
    auto extra = take(LENGTH_EXTRA[length_code]);
    if (!extra) return extra.failure();
    auto distance_code = decode(distances_);
    if (!distance_code) return distance_code.failure();
    if (*distance_code >= DISTANCE_BASE.size()) return corrupt();
    auto distance_bits = take(DISTANCE_EXTRA[*distance_code]);
    if (!distance_bits) return distance_bits.failure();
    std::uint32_t distance = DISTANCE_BASE[*distance_code] + *distance_bits;
    // A match may not reach back before the first byte of output.
    if (distance > position_) return corrupt();
    copy_left_ = LENGTH_BASE[length_code] + *extra;
    copy_distance_ = distance;
    return {};
  }

  support::Result<void> start_block() {
    auto header = take(3);
    if (!header) return header.failure();
    final_ = (*header & 1u) != 0;
    switch (*header >> 1) {
      case 0: {
        // Stored: skip to the byte boundary, then LEN and its complement.
        auto skipped = take(bit_count_ % 8);
        if (!skipped) return skipped.failure();
        auto sizes = take(32);
        if (!sizes) return sizes.failure();
        std::uint32_t length = *sizes & 0xFFFFu;
        if ((*sizes >> 16) != (~length & 0xFFFFu)) return corrupt();
        copy_left_ = length;
        state_ = State::stored;
        // An empty block must leave the stored state here, since the read loop does so only after
        // copying something.
        if (length == 0) state_ = final_ ? State::done : State::header;
        return {};
      }
      case 1:
        if (fixed_literals_.slots.empty()) build_fixed();
        literals_ = fixed_literals_;
        distances_ = fixed_distances_;
        state_ = State::huffman;
        return {};
      case 2:
        if (auto read = read_dynamic(); !read) return read;
        state_ = State::huffman;
        return {};
      default:
        return corrupt();
    }
  }

  void build_fixed() {
    std::array<std::uint8_t, 288> lengths{};
    for (unsigned i = 0; i < 288; ++i) lengths[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
    fixed_literals_.build(lengths.data(), 288);
    lengths.fill(5);
    fixed_distances_.build(lengths.data(), 32);
  }

  // Literal and distance lengths form one run-length coded sequence, so a repeat may cross from
  // the first set into the second.
  support::Result<void> read_dynamic() {
    auto counts = take(14);
    if (!counts) return counts.failure();
    unsigned literal_count = (*counts & 31u) + 257;
    unsigned distance_count = ((*counts >> 5) & 31u) + 1;
    unsigned code_length_count = (*counts >> 10) + 4;
    std::array<std::uint8_t, 19> code_lengths{};
    for (unsigned i = 0; i < code_length_count; ++i) {
      auto length = take(3);
      if (!length) return length.failure();
      code_lengths[CODE_LENGTH_ORDER[i]] = static_cast<std::uint8_t>(*length);
    }
    HuffmanTable code_length_table;
    if (!code_length_table.build(code_lengths.data(), 19)) return corrupt();

    std::array<std::uint8_t, 288 + 32> lengths{};
    unsigned total = literal_count + distance_count;
    for (unsigned i = 0; i < total;) {
      auto symbol = decode(code_length_table);
      if (!symbol) return symbol.failure();
      if (*symbol < 16) {
        lengths[i++] = static_cast<std::uint8_t>(*symbol);
        continue;
      }
      std::uint8_t value = 0;
      unsigned repeat = 0;
      if (*symbol == 16) {
        if (i == 0) return corrupt();
        value = lengths[i - 1];
        auto extra = take(2);
        if (!extra) return extra.failure();
        repeat = 3 + *extra;
      } else {
        auto extra = take(*symbol == 17 ? 3 : 7);
        if (!extra) return extra.failure();
        repeat = (*symbol == 17 ? 3 : 11) + *extra;
      }
      // Keeps the repeat within the announced lengths, and so within the array of 320.
      if (i + repeat > total) return corrupt();
      while (repeat-- > 0) lengths[i++] = value;
    }
    // Without an end-of-block code the block could never end.
    if (lengths[256] == 0) return corrupt();
    if (!literals_.build(lengths.data(), literal_count)) return corrupt();
    if (!distances_.build(lengths.data() + literal_count, distance_count)) return corrupt();
    return {};
  }

  InputSource* in_ = nullptr;
  std::span<const std::uint8_t> chunk_;
  // Bits above bit_count_ are kept zero, because refill() ORs new bytes in there.
  std::uint64_t bit_buffer_ = 0;
  unsigned bit_count_ = 0;

  State state_ = State::header;
  bool final_ = false;
  HuffmanTable literals_, distances_, fixed_literals_, fixed_distances_;
  std::uint32_t copy_left_ = 0;
  std::uint32_t copy_distance_ = 0;
  std::vector<std::uint8_t> window_;
  // Total bytes output, never wrapped, so that it can also bound match distances; it is masked
  // only to index the window.
  std::uint64_t position_ = 0;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace zip
