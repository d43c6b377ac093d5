#pragma once
// Pictures of both faces of an identity card: the library's card templates
// with the card's texts at their places and the photo on the front.
#include <string>
#include <vector>

#include "canvas.h"

namespace nymbra::pic {

inline constexpr int kCardWidth = 388, kCardHeight = 247;
inline constexpr int kPhotoWidth = 102, kPhotoHeight = 126;
inline constexpr int kPhotoX = 260, kPhotoY = 45;
inline constexpr int kFrontTemplate = 101, kBackTemplate = 103;

// Results.
enum PictureCode : int {
  kNoPhoto = -3,
  kNoModule = -4,
  kNoTemplate = -5,
  kNoPhotoPixels = -6,
  kNotWritten = -8,
};

// The card's texts as drawn (GBK).
struct CardTexts {
  std::string name, sex, nation, birth, address, id, department, startDate, endDate;
};

struct TextItem {
  int x, y;
  int height;   // character cell, pixels
  int spacing;  // extra pixels behind each character
  std::string text;
  bool operator==(const TextItem&) const = default;
};

// Where each text goes; pure.
std::vector<TextItem> FrontTexts(const CardTexts& t);
std::vector<TextItem> BackTexts(const CardTexts& t);
// The address cut into lines of 21 or 22 bytes, two-byte characters whole.
std::vector<std::string> AddressLines(const std::string& gbk);

// The library's card template 101 or 103 (made here, no outside artwork).
int LoadCardTemplate(int id, Bitmap24& out);
// Draws the texts; false when the font cannot be had.
bool DrawTexts(Bitmap24& card, const std::vector<TextItem>& items);

int DrawCardFront(const CardTexts& t, const char* photoPath, const char* outPath);
int DrawCardBack(const CardTexts& t, const char* outPath);

}  // namespace nymbra::pic
