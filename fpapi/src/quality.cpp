/*
 * Measures how much of an image a finger covers and repairs sensor lines that read badly. Line
 * indices travel in two shapes: the ten-entry LineList that the reader stores, and the
 * dactyr::BadLines that the repair takes, with converters between them that limit each count.
 * FindCalibrationLines builds the lists from an image, and CorrectFallbackImage repairs the
 * stored, newly found and gradient lines in turn before it judges coverage and contrast.
 */
#include "quality.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace prindle {

namespace {

LineList ToLineList(const int* lines, int count) {
  LineList l{};
  l.count = static_cast<int16_t>(std::clamp(count, 0, 10));
  for (int i = 0; i < l.count; ++i) l.lines[i] = static_cast<int16_t>(lines[i]);
  return l;
}

// A list read from a reader is trusted for no more than it can hold.
dactyr::BadLines ToBadLines(const LineList& columns, const LineList& rows) {
  dactyr::BadLines b;
  b.columnCount = std::clamp<int>(columns.count, 0, dactyr::kMaxBadLines);
  b.rowCount = std::clamp<int>(rows.count, 0, dactyr::kMaxBadLines);
  for (int i = 0; i < b.columnCount; ++i) b.columns[i] = columns.lines[i];
  for (int i = 0; i < b.rowCount; ++i) b.rows[i] = rows.lines[i];
  return b;
}

// Keeps the first kMaxBadLines entries of each axis, so the caller's order decides which survive:
// CorrectFallbackImage sorts first to keep the lowest.
dactyr::BadLines ToBadLinesOf(const std::vector<int>& columns, const std::vector<int>& rows) {
  dactyr::BadLines b;
  b.columnCount = static_cast<int>(std::min<size_t>(columns.size(), dactyr::kMaxBadLines));
  b.rowCount = static_cast<int>(std::min<size_t>(rows.size(), dactyr::kMaxBadLines));
  std::copy_n(columns.begin(), b.columnCount, b.columns);
  std::copy_n(rows.begin(), b.rowCount, b.rows);
  return b;
}

void SortList(LineList& l) {
  const int n = std::clamp<int>(l.count, 0, 10);
  std::sort(l.lines, l.lines + n);
}

}  // namespace

int ImageQualityPercent(const uint8_t* image, int width, int height) {
  return dactyr::BlockCoverage(image, width, height, dactyr::HighClassStart::Mean, nullptr, nullptr);
}

int FingerPresence(const uint8_t* image, int width, int height, uint8_t* map) {
  if (width >= 8 && height >= 8) std::memset(map, 0, static_cast<size_t>(width / 8) * (height / 8));
  return dactyr::BlockCoverage(image, width, height, dactyr::HighClassStart::Mean, nullptr, map);
}

void MergeLineList(LineList& target, const LineList& found) {
  if (target.count <= 0) {
    target = found;
    target.count = static_cast<int16_t>(std::clamp<int>(found.count, 0, 10));
    return;
  }
  const int n = std::clamp<int>(found.count, 0, 10);
  // Duplicates are skipped and whatever finds no room is dropped: {3, 9} merged with {9, 20} gives
  // {3, 9, 20}.
  for (int i = 0; i < n && target.count < 10; ++i) {
    const int16_t v = found.lines[i];
    if (std::find(target.lines, target.lines + target.count, v) == target.lines + target.count)
      target.lines[target.count++] = v;
  }
}

bool FindCalibrationLines(LineList* columns, LineList* rows, const uint8_t* image, int width, int height) {
  *columns = LineList{};
  *rows = LineList{};
  // The strict pass must come first: a list stops at ten entries, so lenient finds only fill the
  // room the strict ones left.
  for (const auto& [varTol, meanTol, run] : {std::array<int, 3>{500, 15, 12}, std::array<int, 3>{180, 7, 10}}) {
    const dactyr::BadLines b = dactyr::FindBadLinesWith(image, width, height, varTol, meanTol, run);
    MergeLineList(*columns, ToLineList(b.columns, b.columnCount));
    MergeLineList(*rows, ToLineList(b.rows, b.rowCount));
  }
  // Merging appends the lenient finds behind the strict ones, so {40, 200} followed by 12 needs
  // this sort to become {12, 40, 200}.
  SortList(*columns);
  SortList(*rows);
  return columns->count > 0 || rows->count > 0;
}

void CorrectFallbackImage(uint8_t* image, const CalibrationRecord& record, const GradientLines* gradient) {
  constexpr int w = dactyr::kImageW, h = dactyr::kImageH;
  const dactyr::BadLines stored = ToBadLines(record.columns, record.rows);
  if (stored.columnCount > 0 || stored.rowCount > 0) dactyr::RepairBadLines(stored, image, w, h);
  // The search runs on the image with the stored lines already repaired, so it looks for what is
  // still bad.
  const dactyr::BadLines found = dactyr::FindBadLinesWith(image, w, h, 500, 15, 12);
  if (found.columnCount > 0 || found.rowCount > 0) dactyr::RepairBadLines(found, image, w, h);
  if (gradient && (!gradient->columns.empty() || !gradient->rows.empty())) {
    std::vector<int> c = gradient->columns, r = gradient->rows;
    std::sort(c.begin(), c.end());
    std::sort(r.begin(), r.end());
    dactyr::RepairBadLines(ToBadLinesOf(c, r), image, w, h);
  }
  dactyr::CopyEdgeLines(image, w, h);
  dactyr::ShrinkToFrame(image);
  // 256 x 360 pixels give 32 x 45 = 1440 blocks, which fit here; only the returned percentage is
  // used.
  uint8_t map[3600];
  if (FingerPresence(image, w, h, map) < 20)
    dactyr::BlankImage(image, w, h);
  else if (dactyr::CountGreyLevels(image, w, h) < 150)
    dactyr::StretchContrast(image, w, h, 180);
  dactyr::WeightedSmooth3x3(image, w, h);
}

}  // namespace prindle
