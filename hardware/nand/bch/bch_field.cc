/*
 * Builds the field tables, then the generator polynomial, then the byte-wide feedback table that
 * the encoder steps through. The generator is a product of minimal polynomials, and a shared seen
 * list keeps a conjugate class from being multiplied in twice. The table is made by running a
 * bit-serial register for each feedback byte.
 */
#include "hardware/nand/bch/bch_field.h"

#include <algorithm>

namespace orvane::bch {

GaloisField::GaloisField(int m, uint32_t primitive)
    : m_(m),
      n_((1 << m) - 1),
      exp_(static_cast<size_t>(n_) + 1),
      log_(static_cast<size_t>(n_) + 1, 0) {
  // x walks through the powers of alpha, reduced whenever bit m appears: for m 13, 0x1000 doubles
  // to 0x2000 and becomes 0x001B. The walk reaches every nonzero element only if the polynomial is
  // primitive. log_[0] stays a meaningless 0, so mul tests for zero first.
  uint32_t x = 1;
  for (int i = 0; i < n_; ++i) {
    exp_[static_cast<size_t>(i)] = static_cast<uint16_t>(x);
    log_[x] = i;
    x <<= 1;
    if (x & (1u << m)) x ^= primitive;
  }
  exp_[static_cast<size_t>(n_)] = 1;
}

namespace {

// Product of two binary polynomials (coefficient vectors).
std::vector<uint8_t> poly_mul2(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> r(a.size() + b.size() - 1, 0);
  for (size_t i = 0; i < a.size(); ++i) {
    if (!a[i]) continue;
    for (size_t j = 0; j < b.size(); ++j) r[i + j] ^= b[j];
  }
  return r;
}

// Minimal polynomial of alpha^i: the product of (x - alpha^(i 2^k)) over its conjugates.
std::vector<uint8_t> minimal_poly(const GaloisField& f, int i, std::vector<bool>& seen) {
  std::vector<uint16_t> poly{1};  // field coefficients, index = power
  int64_t c = i % f.order();
  for (int k = 0; k < f.m() + 1; ++k) {
    // Squaring eventually returns to the start of the class, which ends the loop. Marking the
    // class, e.g. 1, 2, 4, 8 and so on, lets bch_generator step over even powers.
    if (seen[static_cast<size_t>(c)]) break;
    seen[static_cast<size_t>(c)] = true;
    uint16_t root = f.exp(c);
    std::vector<uint16_t> next(poly.size() + 1, 0);
    for (size_t j = 0; j < poly.size(); ++j) {
      next[j + 1] ^= poly[j];
      next[j] ^= f.mul(poly[j], root);
    }
    poly.swap(next);
    c = (c * 2) % f.order();
  }
  std::vector<uint8_t> out(poly.size());
  for (size_t j = 0; j < poly.size(); ++j) out[j] = poly[j] ? 1 : 0;  // coefficients are 0 or 1
  return out;
}

}  // namespace

std::vector<uint8_t> bch_generator(const GaloisField& f, int t) {
  std::vector<bool> seen(static_cast<size_t>(f.order()), false);
  std::vector<uint8_t> g{1};
  for (int i = 1; i <= 2 * t - 1; i += 2) {
    if (seen[static_cast<size_t>(i % f.order())]) continue;
    g = poly_mul2(g, minimal_poly(f, i, seen));
  }
  return g;
}

ByteLfsrTable make_lfsr_table(const std::vector<uint8_t>& generator, int parity_bytes) {
  ByteLfsrTable tab;
  tab.parity_bytes = parity_bytes;
  tab.rows.assign(256, {});
  const int width = 8 * parity_bytes;
  // For t 15 over GF(2^14) the degree is 210 and the width 216, so pad is 6. The generator's
  // degree must not exceed the width.
  const int pad = width - static_cast<int>(generator.size() - 1);
  // G(x) = g(x) x^pad without its leading term, as bits 0 .. width-1.
  std::vector<uint8_t> low(static_cast<size_t>(width), 0);
  for (size_t i = 0; i + 1 < generator.size(); ++i)
    low[i + static_cast<size_t>(pad)] = generator[i];
  for (int fb = 0; fb < 256; ++fb) {
    // Register of width bits, bit-serial: feed f's bits from the highest (bit 7) down.
    std::vector<uint8_t> reg(static_cast<size_t>(width), 0);
    for (int b = 7; b >= 0; --b) {
      // Bit 7 enters first, matching the message bit order.
      int top = reg[static_cast<size_t>(width - 1)] ^ ((fb >> b) & 1);
      for (int k = width - 1; k > 0; --k)
        reg[static_cast<size_t>(k)] = reg[static_cast<size_t>(k - 1)];
      reg[0] = 0;
      if (top)
        for (int k = 0; k < width; ++k) reg[static_cast<size_t>(k)] ^= low[static_cast<size_t>(k)];
    }
    auto& row = tab.rows[static_cast<size_t>(fb)];
    for (int k = 0; k < width; ++k)
      if (reg[static_cast<size_t>(k)])
        row[static_cast<size_t>(k / 8)] |= static_cast<uint8_t>(1u << (k % 8));
  }
  return tab;
}

}  // namespace orvane::bch
