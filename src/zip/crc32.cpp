#include "zip/crc32.hpp"

#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zip {

namespace {

#if defined(__x86_64__)

// Folding constants for the reflected CRC-32 polynomial: x^(k) mod P for
// the fold distances used below (512 bits for four lanes at once, 128 bits
// for one), x^64 mod P for the last fold, and P with its Barrett quotient.
constexpr long long FOLD_512_LOW = 0x154442bd4, FOLD_512_HIGH = 0x1c6e41596;
constexpr long long FOLD_128_LOW = 0x1751997d0, FOLD_128_HIGH = 0x0ccaa009e;
constexpr long long FOLD_64 = 0x163cd6124;
constexpr long long POLYNOMIAL = 0x1db710641, BARRETT = 0x1f7011641;

#define CLMUL_TARGET [[gnu::target("pclmul,sse4.1")]]

CLMUL_TARGET inline __m128i load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Moves `acc` forward by the distance `k` stands for and adds `next`.
CLMUL_TARGET inline __m128i fold(__m128i acc, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(acc, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(acc, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

// The inverted running CRC over `size` bytes, size >= 64 and a multiple of 16.
CLMUL_TARGET std::uint32_t folded(std::uint32_t state, const std::uint8_t* p, std::size_t size) {
  const __m128i by_four = _mm_set_epi64x(FOLD_512_HIGH, FOLD_512_LOW);
  const __m128i by_one = _mm_set_epi64x(FOLD_128_HIGH, FOLD_128_LOW);
  __m128i lanes[4] = {load(p), load(p + 16), load(p + 32), load(p + 48)};
  lanes[0] = _mm_xor_si128(lanes[0], _mm_cvtsi32_si128(static_cast<int>(state)));
  p += 64;
  size -= 64;
  for (; size >= 64; p += 64, size -= 64) {
    for (int i = 0; i < 4; ++i)
      lanes[i] = fold(lanes[i], by_four, load(p + std::ptrdiff_t{16} * i));
  }
  __m128i acc = lanes[0];
  for (int i = 1; i < 4; ++i) acc = fold(acc, by_one, lanes[i]);
  for (; size >= 16; p += 16, size -= 16) acc = fold(acc, by_one, load(p));

  // 128 bits down to 64, then to 32 by Barrett reduction.
  const __m128i low_32_of_each_half = _mm_setr_epi32(-1, 0, -1, 0);
  __m128i t = _mm_clmulepi64_si128(acc, by_one, 0x10);
  acc = _mm_xor_si128(_mm_srli_si128(acc, 8), t);
  t = _mm_srli_si128(acc, 4);
  acc = _mm_clmulepi64_si128(_mm_and_si128(acc, low_32_of_each_half), _mm_cvtsi64_si128(FOLD_64),
                             0x00);
  acc = _mm_xor_si128(acc, t);
  const __m128i reduce = _mm_set_epi64x(BARRETT, POLYNOMIAL);
  t = _mm_clmulepi64_si128(_mm_and_si128(acc, low_32_of_each_half), reduce, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low_32_of_each_half), reduce, 0x00);
  return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(acc, t), 1));
}

bool has_clmul() {
  static const bool SUPPORTED =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return SUPPORTED;
}

#endif

std::uint32_t by_table(std::uint32_t crc, const std::uint8_t* p, std::size_t size) {
  return static_cast<std::uint32_t>(crc32_z(crc, p, size));
}

}  // namespace

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t size = data.size();
#if defined(__x86_64__)
  if (size >= 64 && has_clmul()) {
    std::size_t bulk = size & ~std::size_t{15};
    crc = ~folded(~crc, p, bulk);
    p += bulk;
    size -= bulk;
  }
#endif
  return size == 0 ? crc : by_table(crc, p, size);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_size) {
  return static_cast<std::uint32_t>(
      crc32_combine64(first, second, static_cast<z_off64_t>(second_size)));
}

}  // namespace zip
