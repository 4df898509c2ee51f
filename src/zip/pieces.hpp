#pragma once
// An entry decoded in pieces, whatever its method. Where the data allows
// it (today: XZ entries that multi-threaded encoders cut into blocks), an
// entry splits into pieces that decode on their own, in any order and on
// any thread, each into its own place in the entry's data. Each piece is
// checked by its reader; the whole, by the pieces once every reader has
// ended. Nothing of this shows how the pieces are made.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "support/result.hpp"

namespace zip {

struct Piece {
  std::uint64_t offset = 0;  // where its data goes in the entry's
  std::uint64_t size = 0;    // of its data
  std::uint64_t memory = 0;  // what its decoder may allocate, counted as decoder_memory()
};

class PieceReader;

// The pieces of one entry, in the order of their data; none where the
// entry is only read as a whole. They read through the entry's archive,
// which must outlive them and their readers.
class Pieces {
 public:
  Pieces();
  Pieces(Pieces&&) noexcept;
  Pieces& operator=(Pieces&&) noexcept;
  ~Pieces();

  bool empty() const { return pieces_.empty(); }
  std::size_t size() const { return pieces_.size(); }
  const Piece& operator[](std::size_t index) const { return pieces_[index]; }

  // A reader of piece `index`. Readers of different pieces may run at the
  // same time on different threads.
  PieceReader reader(std::size_t index) const;

  // Whether the pieces make the entry: `crcs` holds each piece's
  // PieceReader::crc32() once its read() returned 0, in piece order. A
  // mismatch fails with the text a whole read gives for it, "Invalid
  // checksum".
  support::Result<void> finish(std::span<const std::uint32_t> crcs) const;

 private:
  friend class EntryReader;
  friend class PieceReader;
  struct Source;
  Pieces(std::shared_ptr<const Source> source, std::uint32_t entry_crc);

  std::shared_ptr<const Source> source_;
  std::vector<Piece> pieces_;
  std::uint32_t entry_crc_ = 0;
};

// One piece's data. It ends (read() returns 0) only once the piece has
// checked out on its own; any fault, a decoder needing more memory than
// Piece::memory included, is a failure. Failures here are not meant for
// the player: the entry read as a whole gives the text to report.
class PieceReader {
 public:
  PieceReader(PieceReader&&) noexcept;
  PieceReader& operator=(PieceReader&&) noexcept;
  ~PieceReader();

  support::Result<std::size_t> read(std::span<std::uint8_t> out);
  // The CRC-32 of what has been read so far, for Pieces::finish().
  std::uint32_t crc32() const;

 private:
  friend class Pieces;
  struct State;
  explicit PieceReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zip
