#pragma once
// The text forms a cell can have besides plain text: boolean text, 32- and
// 64-bit integer text and decimal text. Each form is one function that both
// decides whether a cell has the form and gives the value it denotes, so that
// inference (which only asks "does every cell fit?") and column building
// (which needs the value) can never disagree.
//
// None of these allocate or throw. The plain forms read only the given view;
// the read-around forms, for cells inside a document, may load whole vectors
// around it (within the bounds read_around_forms.hpp gives). The hot paths
// are inline: they run once per cell in tight loops, and an out-of-line call
// returning std::optional costs more than the work itself for short cells.
// Decimal texts that the exact fast path cannot convert go to an out-of-line
// converter (exact_decimal.cpp).
//
// The forms by file:
//   bool_text.hpp          boolean text
//   integer_text.hpp       integer text
//   decimal_text.hpp       decimal text
//   read_around_forms.hpp  integer and decimal text of cells inside the document
//                          (read_around_forms_ssse3.hpp: the same with SSSE3)
// and what they build on: digit_words.hpp (digits a word at a time),
// float_traits.hpp, exact_mantissa.hpp (the short exact forms of a decimal
// value) and exact_decimal.hpp (the exact slow path).

#include "src/text/bool_text.hpp"
#include "src/text/decimal_text.hpp"
#include "src/text/integer_text.hpp"
#include "src/text/read_around_forms.hpp"
