// Text helpers: delimited fields, repetition, replacement and trims. "Blank" is the character 32
// only (a tab is not a blank).
#pragma once

#include <string>
#include <string_view>

namespace shared {

// Field N (from 1; N <= 1 gives the first) of S split at Sep. With a blank Sep a run of blanks is
// one separator; with another Sep two separators in a row enclose an empty field. Separators at
// the start are skipped. "" past the last field.
std::string ExtractField(std::string_view S, int N, char Sep);
// ExtractField(S, N, ' ').
std::string ExtractWord(std::string_view S, int N);
// With a blank Sep: the number of words. Otherwise 0 for a text of blanks only, else 1 + the
// number of Sep characters (leading separators included, so it may count more fields than
// ExtractField finds).
int FieldCount(std::string_view S, char Sep);
// S repeated Count times; "" when Count <= 0.
std::string RepeatText(std::string_view S, int Count);
// S with every occurrence of Old, found without regard to case, replaced by New. The search goes
// on after each inserted text, so it always ends; an empty Old leaves S unchanged.
std::string ReplaceAllText(std::string_view S, std::string_view Old, std::string_view New);
void ReplaceAllTextInPlace(std::string& S, std::string_view Old, std::string_view New);

// S without trailing blanks.
std::string TrimRightSpaces(std::string_view S);
// S without leading blanks, but its last character is never removed: blanks only keep one.
std::string TrimLeftSpaces(std::string_view S);
// Blanks removed at both ends; blanks only give "".
std::string TrimSpaces(std::string_view S);
// "Sim" or "Não".
std::string SimNao(bool B);

}  // namespace shared
