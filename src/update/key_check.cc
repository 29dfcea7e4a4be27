#include "update/key_check.h"

#include <openssl/bn.h>

#include <algorithm>
#include <memory>

namespace zumro::update {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn New() { return Bn(BN_new()); }

}  // namespace

std::string_view SigningKeyProblem(const std::array<uint8_t, 32>& key) {
  constexpr std::string_view kNotCanonical = "not a canonical point encoding";
  constexpr std::string_view kNotOnCurve = "not a point on the curve";
  constexpr std::string_view kSmallOrder = "a point of small order";
  constexpr std::string_view kNoMemory = "cannot be checked (out of memory)";

  // The encoding: y little-endian in the low 255 bits, the sign of x on top.
  std::array<uint8_t, 32> y_bytes = key;
  const bool x_negative = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = New(), d = New(), y = New(), y2 = New(), u = New(), v = New(), x2 = New(), t = New();
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !t) return kNoMemory;

  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  bool ok = BN_set_word(t.get(), 19) && BN_lshift(p.get(), BN_value_one(), 255) &&
            BN_sub(p.get(), p.get(), t.get()) && BN_set_word(t.get(), 121666) &&
            BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) != nullptr &&
            BN_set_word(t.get(), 121665) &&
            BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
            BN_sub(d.get(), p.get(), d.get());
  if (!ok) return kNoMemory;
  if (BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get()) == nullptr) {
    return kNoMemory;
  }
  if (BN_cmp(y.get(), p.get()) >= 0) return kNotCanonical;

  // x^2 = (y^2 - 1) / (d y^2 + 1), from -x^2 + y^2 = 1 + d x^2 y^2.
  ok = BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx.get());
  if (!ok) return kNoMemory;
  if (BN_is_zero(v.get())) return kNotOnCurve;
  if (BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get()) == nullptr ||
      !BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get())) {
    return kNoMemory;
  }
  if (BN_is_zero(x2.get())) {
    // y = 1 (the identity) or y = -1 (order 2); x is 0, which has no sign.
    return x_negative ? kNotCanonical : kSmallOrder;
  }
  // x^2 must be a square: Euler's criterion, (x^2)^((p-1)/2) = 1.
  if (!BN_sub(t.get(), p.get(), BN_value_one()) || !BN_rshift1(t.get(), t.get()) ||
      !BN_mod_exp(u.get(), x2.get(), t.get(), p.get(), ctx.get())) {
    return kNoMemory;
  }
  if (!BN_is_one(u.get())) return kNotOnCurve;
  // Order 4: y = 0. Order 8: doubling gives y = 0, which for -x^2 + y^2 =
  // 1 + d x^2 y^2 happens exactly when x^2 + y^2 = 0.
  if (BN_is_zero(y.get())) return kSmallOrder;
  if (!BN_mod_add(t.get(), x2.get(), y2.get(), p.get(), ctx.get())) return kNoMemory;
  if (BN_is_zero(t.get())) return kSmallOrder;
  return {};
}

}  // namespace zumro::update
