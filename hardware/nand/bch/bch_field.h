// Galois-field and generator-polynomial helpers shared by the encoder and the decoder.
//
// GaloisField holds exp/log tables of GF(2^m) for a primitive polynomial; bch_generator
// builds the BCH generator g_t(x) (the product of the distinct minimal polynomials of
// alpha^1, alpha^3, ..., alpha^(2t-1)); ByteLfsrTable is the 8-bit-per-step feedback table
// of a register of 8P bits dividing by g_t(x) x^(8P - deg g).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

namespace orvane::bch {

class GaloisField {
 public:
  GaloisField(int m, uint32_t primitive);
  int m() const { return m_; }
  int order() const { return n_; }  // 2^m - 1
  uint16_t exp(int64_t power) const {
    int64_t p = power % n_;
    if (p < 0) p += n_;
    return exp_[static_cast<size_t>(p)];
  }
  int log(uint16_t a) const { return log_[a]; }  // a != 0
  uint16_t mul(uint16_t a, uint16_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp_[static_cast<size_t>((log_[a] + log_[b]) % n_)];
  }

 private:
  int m_;
  int n_;
  std::vector<uint16_t> exp_;
  std::vector<int> log_;
};

// Coefficients of g_t(x), index = power (0 or 1 each).
std::vector<uint8_t> bch_generator(const GaloisField& f, int t);

// Feedback table of a byte-serial LFSR of P bytes: entry f is (f(x) x^(8P)) mod G(x) with
// G = g x^(8P - deg g), as P bytes, byte 0 the lowest order.
struct ByteLfsrTable {
  int parity_bytes = 0;
  std::vector<std::array<uint8_t, 64>> rows;  // 256 rows
};
ByteLfsrTable make_lfsr_table(const std::vector<uint8_t>& generator, int parity_bytes);

}  // namespace orvane::bch
