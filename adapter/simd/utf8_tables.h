// Strict UTF-8 by table lookups, for the vector paths.
//
// Every fault of UTF-8 shows in a pair of neighbouring bytes, except a missing
// or extra third or fourth byte. For each pair (first, second) three tables,
// indexed by the first byte's high nibble, its low nibble and the second
// byte's high nibble, give sets of fault kinds; a kind is present when all
// three hold it. The pairs of two continuation bytes are marked too
// (two_continuations): exactly those must stand where the byte two places back
// begins a sequence of three or four bytes, or the byte three places back one
// of four. Checking that mark against those positions finds the rest.
#pragma once

#include <cstdint>

namespace tarnel::simd::utf8 {

// The tables read best one entry per nibble.
// clang-format off

inline constexpr std::uint8_t too_short = 0x01;          // a lead byte not followed by a continuation
inline constexpr std::uint8_t too_long = 0x02;           // ASCII followed by a continuation
inline constexpr std::uint8_t overlong_2 = 0x04;         // C0 or C1, then a continuation
inline constexpr std::uint8_t overlong_3 = 0x08;         // E0, then 80..9F
inline constexpr std::uint8_t surrogate = 0x10;          // ED, then A0..BF
inline constexpr std::uint8_t too_large = 0x20;          // F4..FF, then 90..BF
inline constexpr std::uint8_t f_lead_then_8x = 0x40;     // F0 or F5..FF, then 80..8F
inline constexpr std::uint8_t two_continuations = 0x80;  // a continuation, then a continuation

// The byte values from which the next byte but one, and the next but two, must be
// a continuation.
inline constexpr std::uint8_t third_after = 0xE0;
inline constexpr std::uint8_t fourth_after = 0xF0;

// By the high nibble of the first byte.
inline constexpr std::uint8_t first_high[16] = {
    too_long, too_long, too_long, too_long, too_long, too_long, too_long, too_long,
    two_continuations, two_continuations, two_continuations, two_continuations,
    too_short | overlong_2,                                 // C
    too_short,                                              // D
    too_short | overlong_3 | surrogate,                     // E
    too_short | too_large | f_lead_then_8x,                 // F
};

inline constexpr std::uint8_t any_low = too_short | too_long | two_continuations;

// By the low nibble of the first byte.
inline constexpr std::uint8_t first_low[16] = {
    any_low | overlong_2 | overlong_3 | f_lead_then_8x,     // 0
    any_low | overlong_2,                                   // 1
    any_low,                                                // 2
    any_low,                                                // 3
    any_low | too_large,                                    // 4
    any_low | too_large | f_lead_then_8x,                   // 5
    any_low | too_large | f_lead_then_8x,                   // 6
    any_low | too_large | f_lead_then_8x,                   // 7
    any_low | too_large | f_lead_then_8x,                   // 8
    any_low | too_large | f_lead_then_8x,                   // 9
    any_low | too_large | f_lead_then_8x,                   // A
    any_low | too_large | f_lead_then_8x,                   // B
    any_low | too_large | f_lead_then_8x,                   // C
    any_low | too_large | f_lead_then_8x | surrogate,       // D
    any_low | too_large | f_lead_then_8x,                   // E
    any_low | too_large | f_lead_then_8x,                   // F
};

inline constexpr std::uint8_t continuation = too_long | two_continuations | overlong_2;

// By the high nibble of the second byte.
inline constexpr std::uint8_t second_high[16] = {
    too_short, too_short, too_short, too_short, too_short, too_short, too_short, too_short,
    continuation | overlong_3 | f_lead_then_8x,  // 8
    continuation | overlong_3 | too_large,       // 9
    continuation | surrogate | too_large,        // A
    continuation | surrogate | too_large,        // B
    too_short, too_short, too_short, too_short,
};

// clang-format on

}  // namespace tarnel::simd::utf8
