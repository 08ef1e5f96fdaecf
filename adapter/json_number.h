// JSON numbers as the host's decoder reads them, over units of any of the
// scanner's widths: where a number's fraction and exponent end, and the
// truthiness of a float literal.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

namespace tarnel::json {

template <class Unit>
bool is_digit(Unit u) noexcept {
  return u >= '0' && u <= '9';
}

// Moves `p` past the fraction and the exponent that follow a number's integer
// part, where they are whole (before `end`). Whether there was either.
template <class Unit>
bool skip_fraction_and_exponent(const Unit*& p, const Unit* end) noexcept {
  bool is_float = false;
  if (end - p >= 2 && *p == '.' && is_digit(p[1])) {
    is_float = true;
    p += 2;
    while (p < end && is_digit(*p)) ++p;
  }
  if (end - p >= 2 && (*p == 'e' || *p == 'E')) {
    const Unit* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    const Unit* exp_digits = q;
    while (q < end && is_digit(*q)) ++q;
    if (q > exp_digits) {
      is_float = true;
      p = q;
    }
  }
  return is_float;
}

// The host's truthiness of the float literal [b, e) (grammar already checked):
// nonzero after correctly rounded conversion, so 1e-400 is falsy and 1e400 truthy.
template <class Unit>
bool float_truthy(const Unit* b, const Unit* e, std::string& scratch) {
  // Mantissa digits; the value is zero when all of them are.
  const Unit* p = b;
  if (*p == '-') ++p;
  bool nonzero = false;
  std::int64_t magnitude = 0;  // decimal exponent of the first nonzero digit, before the exponent
  for (; p < e && is_digit(*p); ++p) {
    if (!nonzero && *p != '0') {
      nonzero = true;
      magnitude = -1;
    }
    if (nonzero) ++magnitude;
  }
  if (p < e && *p == '.') {
    ++p;
    std::int64_t zeros = 0;
    for (; p < e && is_digit(*p); ++p) {
      if (!nonzero) {
        if (*p == '0') ++zeros;
        else {
          nonzero = true;
          magnitude = -(zeros + 1);
        }
      }
    }
  }
  if (!nonzero) return false;
  scratch.clear();
  for (const Unit* q = b; q < e; ++q) scratch.push_back(char(*q));
  double value = 0;
  const auto [ptr, ec] = std::from_chars(scratch.data(), scratch.data() + scratch.size(), value);
  (void)ptr;
  if (ec == std::errc()) return value != 0;
  // Out of range: the value rounded to zero or to infinity. The exponent tells which.
  std::int64_t exponent = 0;
  bool negative = false;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    for (; p < e; ++p)
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (*p - '0');
  }
  return magnitude + (negative ? -exponent : exponent) > 0;
}

}  // namespace tarnel::json
