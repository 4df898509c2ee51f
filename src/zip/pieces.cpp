// The pieces of an entry, made of the blocks of an XZ entry: each piece is
// a block and its reader the block's, so this adds no decoding of its own.

#include "zip/pieces.hpp"

#include "zip/archive.hpp"
#include "zip/crc32.hpp"
#include "zip/errors.hpp"
#include "zip/xz_blocks.hpp"

namespace zip {

// Shared by the pieces and their readers, so that moving the Pieces
// leaves the readers' view of the blocks where it is.
struct Pieces::Source {
  XzBlocks blocks;
};

struct PieceReader::State {
  std::shared_ptr<const Pieces::Source> source;
  XzBlockReader reader;
};

Pieces::Pieces() = default;
Pieces::Pieces(Pieces&&) noexcept = default;
Pieces& Pieces::operator=(Pieces&&) noexcept = default;
Pieces::~Pieces() = default;

Pieces::Pieces(std::shared_ptr<const Source> source, std::uint32_t entry_crc)
    : source_(std::move(source)), entry_crc_(entry_crc) {
  const XzBlocks& xz = source_->blocks;
  pieces_.reserve(xz.blocks.size());
  for (std::size_t i = 0; i < xz.blocks.size(); ++i) {
    pieces_.push_back({.offset = xz.blocks[i].uncompressed_offset,
                       .size = xz.blocks[i].uncompressed_size,
                       .memory = xz.memory(i)});
  }
}

PieceReader Pieces::reader(std::size_t index) const {
  return PieceReader(std::make_unique<PieceReader::State>(
      PieceReader::State{source_, XzBlockReader(source_->blocks, index)}));
}

support::Result<void> Pieces::finish(std::span<const std::uint32_t> crcs) const {
  if (crcs.size() != pieces_.size()) return detail::checksum_mismatch();
  std::uint32_t whole = 0;
  for (std::size_t i = 0; i < crcs.size(); ++i)
    whole = crc32_combine(whole, crcs[i], pieces_[i].size);
  if (whole != entry_crc_) return detail::checksum_mismatch();
  return {};
}

PieceReader::PieceReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
PieceReader::PieceReader(PieceReader&&) noexcept = default;
PieceReader& PieceReader::operator=(PieceReader&&) noexcept = default;
PieceReader::~PieceReader() = default;

support::Result<std::size_t> PieceReader::read(std::span<std::uint8_t> out) {
  return state_->reader.read(out);
}

std::uint32_t PieceReader::crc32() const { return state_->reader.crc32(); }

Pieces EntryReader::pieces() const {
  if (method_ != method::XZ) return {};
  auto source = std::make_shared<Pieces::Source>();
  source->blocks = xz_blocks();
  if (source->blocks.blocks.empty()) return {};
  return Pieces(std::move(source), expected_crc_);
}

}  // namespace zip
