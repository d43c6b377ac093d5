/*
 * Builds the front or back picture of a card in memory and saves it as a BMP. LoadCardTemplate
 * paints the ground and the printed labels, FrontTexts or BackTexts turn the card's fields into
 * placed items, and DrawTexts renders these in ink. The front then gets the photo on top. A step
 * that fails ends the drawing with its own negative code, so the file is written last, after
 * everything else has worked. The bitmaps hold personal data and are wiped once the save has been
 * tried.
 */
#include "card_picture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "id_card.h"

namespace nymbra::pic {

namespace {

constexpr Bgr kInk{0, 0, 0};
// The order is blue, green, red, so this is a muted blue.
constexpr Bgr kLabel{150, 100, 40};  // the templates' printed labels
constexpr int kNameHeight = 17, kTextHeight = 15, kLabelHeight = 12;
constexpr int kIdSpacing = 2;
// kAddressY lies one step above the first line, because FrontTexts adds kLineStep before placing
// each: the lines land at 128, 148, 168 and so on.
constexpr int kAddressX = 77, kAddressY = 108, kLineStep = 20;

bool EightDigits(const std::string& s) {
  if (s.size() != 8) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Characters 5-6 or 7-8 of a date as a number, so without a leading zero.
std::string DatePart(const std::string& date, size_t at) {
  // For "19900105", position 4 gives "1" and position 6 gives "5". The caller must have checked
  // the eight digits, as substr throws when the position is past the end.
  return std::to_string(std::atoi(date.substr(at, 2).c_str()));
}

// "YYYY.MM.DD" of an eight-digit date; any other text (a long-term end date)
// as it is.
std::string Dotted(const std::string& date) {
  if (!EightDigits(date)) return date;
  return date.substr(0, 4) + "." + date.substr(4, 2) + "." + date.substr(6, 2);
}

std::string Gbk(const char* utf8) { return Utf8ToGbk(utf8); }

// A card ground of the library's own: a soft diagonal gradient, fine wave
// lines and rounded corners, with the field labels printed on it.
Bitmap24 Ground(Bgr from, Bgr to, Bgr wave) {
  Bitmap24 b(kCardWidth, kCardHeight, {255, 255, 255});
  const int radius = 14;
  for (int y = 0; y < kCardHeight; ++y)
    for (int x = 0; x < kCardWidth; ++x) {
      // The distance into a corner square, 0 between the corners: column 0 gives 14, column 13
      // gives 1, and on the right 374 gives 1 and 387 gives 14. At pixel (0, 0) the sum is 196 +
      // 196, over 196, so it stays white.
      int cx = x < radius ? radius - x : (x >= kCardWidth - radius ? x - (kCardWidth - radius - 1) : 0);
      int cy = y < radius ? radius - y : (y >= kCardHeight - radius ? y - (kCardHeight - radius - 1) : 0);
      if (cx * cx + cy * cy > radius * radius) continue;  // outside the corner
      // Runs from 0 at the top left to 633 * 255 / 635 = 254 at the bottom right, so the mix stays
      // between the two colours.
      int t = (x + y) * 255 / (kCardWidth + kCardHeight);
      Bgr c{static_cast<uint8_t>(from.b + (to.b - from.b) * t / 255),
            static_cast<uint8_t>(from.g + (to.g - from.g) * t / 255),
            static_cast<uint8_t>(from.r + (to.r - from.r) * t / 255)};
      b.set(x, y, c);
      // Waves: every 9th row of a slowly bending grid.
      int bend = (x * 7 / 40 + (y * y) / 300) % 9;
      // In row 0 this hits columns 0 to 5, then 52 to 57. The strength of 40 out of 255 keeps the
      // lines faint.
      if (bend == 0) b.blend(x, y, wave, 40);
    }
  return b;
}

}  // namespace

std::vector<std::string> AddressLines(const std::string& gbk) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < gbk.size();) {
    // A byte above 128 takes the next one with it, so a cut cannot split a two-byte character.
    // Such a byte at the very end has no partner and counts alone.
    size_t n = static_cast<unsigned char>(gbk[i]) > 128 && i + 1 < gbk.size() ? 2 : 1;
    line.append(gbk, i, n);
    i += n;
    // Ten two-byte characters are 20 bytes and the line goes on; the eleventh makes 22 and ends
    // it. With one digit among them the line ends at 21.
    if (line.size() >= 21) {
      lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<TextItem> FrontTexts(const CardTexts& t) {
  std::vector<TextItem> items = {
      {77, 35, kNameHeight, 0, t.name},
      {77, 67, kTextHeight, 0, t.sex},
      {155, 67, kTextHeight, 0, t.nation},
  };
  if (EightDigits(t.birth)) {
    items.push_back({77, 95, kTextHeight, 0, t.birth.substr(0, 4)});
    items.push_back({133, 95, kTextHeight, 0, DatePart(t.birth, 4)});
    items.push_back({173, 95, kTextHeight, 0, DatePart(t.birth, 6)});
  } else {
    // A birth text that is not eight digits is drawn whole at the place of the year.
    items.push_back({77, 95, kTextHeight, 0, t.birth});
  }
  int y = kAddressY;
  for (const std::string& line : AddressLines(t.address))
    items.push_back({kAddressX, y += kLineStep, kTextHeight, 0, line});
  items.push_back({138, 203, kNameHeight, kIdSpacing, t.id});
  // Fields without text are dropped, so they cost no font and leave just the template's label.
  std::erase_if(items, [](const TextItem& i) { return i.text.empty(); });
  return items;
}

std::vector<TextItem> BackTexts(const CardTexts& t) {
  std::vector<TextItem> items = {{165, 172, kNameHeight, 0, t.department}};
  // One date is enough for the line. The hyphen is drawn even when the other side is empty.
  if (!t.startDate.empty() || !t.endDate.empty())
    items.push_back({165, 205, kNameHeight, 0, Dotted(t.startDate) + "-" + Dotted(t.endDate)});
  std::erase_if(items, [](const TextItem& i) { return i.text.empty(); });
  return items;
}

bool DrawTexts(Bitmap24& card, const std::vector<TextItem>& items) {
  // One font per group of texts of one height and spacing.
  std::unique_ptr<CardFont> font;
  int height = 0;
  for (const TextItem& i : items) {
    // Only the height decides on a new font, since spacing is passed with each text. A full front
    // goes from 17 to 15 and back to 17, so it loads three fonts; keeping equal heights together
    // saves loads.
    if (!font || i.height != height) {
      font = CardFont::Create(i.height);
      height = i.height;
      // Texts drawn before this stay on the bitmap, so a caller that gets false should discard it.
      if (!font) return false;
    }
    font->Draw(card, i.x, i.y, i.text, i.spacing, kInk);
  }
  return true;
}

// An unknown id leaves out untouched. When the font fails, out already holds the ground, so the
// bitmap is usable only after a result of 0.
int LoadCardTemplate(int id, Bitmap24& out) {
  std::vector<TextItem> labels;
  if (id == kFrontTemplate) {
    out = Ground({246, 240, 232}, {236, 244, 250}, {200, 160, 120});
    // The photo's place, a shade lighter.
    for (int y = kPhotoY - 2; y < kPhotoY + kPhotoHeight + 2; ++y)
      for (int x = kPhotoX - 2; x < kPhotoX + kPhotoWidth + 2; ++x) out.blend(x, y, {255, 255, 255}, 110);
    labels = {{26, 38, kLabelHeight, 0, Gbk("姓  名")},       {26, 70, kLabelHeight, 0, Gbk("性  别")},
              {117, 70, kLabelHeight, 0, Gbk("民  族")},      {26, 98, kLabelHeight, 0, Gbk("出  生")},
              {117, 98, kLabelHeight, 0, Gbk("年")},          {157, 98, kLabelHeight, 0, Gbk("月")},
              {197, 98, kLabelHeight, 0, Gbk("日")},          {26, 130, kLabelHeight, 0, Gbk("住  址")},
              {26, 206, kLabelHeight, 0, Gbk("公民身份号码")}};
  } else if (id == kBackTemplate) {
    out = Ground({236, 244, 250}, {246, 240, 232}, {120, 160, 200});
    labels = {{150, 40, 22, 6, Gbk("身份证件样图")},
              {90, 175, kLabelHeight, 0, Gbk("签发机关")},
              {90, 208, kLabelHeight, 0, Gbk("有效期限")}};
  } else {
    return kNoTemplate;
  }
  std::unique_ptr<CardFont> font;
  int height = 0;
  for (const TextItem& i : labels) {
    if (!font || i.height != height) {
      font = CardFont::Create(i.height);
      height = i.height;
      if (!font) return kNoTemplate;
    }
    font->Draw(out, i.x, i.y, i.text, i.spacing, kLabel);
  }
  return 0;
}

namespace {

// The library's own module, found by its own address.
bool OwnModule() {
  Dl_info dl{};
  // dladdr returns 0 on failure. The name it finds is tested but not used further.
  return dladdr(reinterpret_cast<void*>(&OwnModule), &dl) != 0 && dl.dli_fname;
}

}  // namespace

int DrawCardFront(const CardTexts& t, const char* photoPath, const char* outPath) {
  int w = 0, h = 0, bits = 0;
  // Reads just the header's facts, so a missing or unsuitable photo is reported before any drawing
  // is done. A null path ends here too.
  if (!BmpHeader(photoPath, w, h, bits) || bits != 24) return kNoPhoto;
  if (!OwnModule()) return kNoModule;
  Bitmap24 card;
  if (LoadCardTemplate(kFrontTemplate, card) != 0) return kNoTemplate;
  if (!DrawTexts(card, FrontTexts(t))) return kNoTemplate;
  // Only a photo of the card photo's own size fits its place.
  std::vector<uint8_t> photo(static_cast<size_t>(kPhotoWidth) * kPhotoHeight * 3);
  // The buffer's capacity alone does not prove the shape: 126 by 102 pixels need the same 38,556
  // bytes as 102 by 126. Hence the width and height are compared as well.
  if (ReadBmpPixels(photoPath, photo.data(), photo.size(), &w, &h, 24) != 0 || w != kPhotoWidth || h != kPhotoHeight)
    return kNoPhotoPixels;
  // The colour of the top-left pixel is transparent.
  const Bgr key{photo[0], photo[1], photo[2]};
  for (int y = 0; y < kPhotoHeight; ++y)
    for (int x = 0; x < kPhotoWidth; ++x) {
      const uint8_t* p = &photo[(static_cast<size_t>(y) * kPhotoWidth + x) * 3];
      Bgr c{p[0], p[1], p[2]};
      // Matches the key exactly, so a pixel one step off in any channel is drawn. Skipped pixels
      // show the card beneath, and drawn ones cover any text that reached this far.
      if (!(c == key)) card.set(kPhotoX + x, kPhotoY + y, c);
    }
  // explicit_bzero, because the compiler may drop a plain memset on memory that is about to be
  // freed.
  explicit_bzero(photo.data(), photo.size());
  // SaveBitmapFile returns 1 for success, the reverse of the codes here, so the result is
  // translated.
  int r = SaveBitmapFile(card, outPath) == 1 ? 0 : kNotWritten;
  explicit_bzero(card.pixels.data(), card.pixels.size());
  return r;
}

// Takes no photo, so kNoPhoto and kNoPhotoPixels cannot come from here. The remaining steps and
// codes are those of the front.
int DrawCardBack(const CardTexts& t, const char* outPath) {
  if (!OwnModule()) return kNoModule;
  Bitmap24 card;
  if (LoadCardTemplate(kBackTemplate, card) != 0) return kNoTemplate;
  if (!DrawTexts(card, BackTexts(t))) return kNoTemplate;
  int r = SaveBitmapFile(card, outPath) == 1 ? 0 : kNotWritten;
  explicit_bzero(card.pixels.data(), card.pixels.size());
  return r;
}

}  // namespace nymbra::pic
