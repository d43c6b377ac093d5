#pragma once
// Chinese text drawn into images: the text is rendered white on black into a
// coverage bitmap with a CJK font, and the colour is blended in with it.
#include <opencv2/core.hpp>

#include <string>

namespace qv::img {

// GBK text, the library's code page (at most 4095 bytes used), as UTF-8;
// bytes that are no GBK character are left out.
std::string GbkToUtf8(const char* text);

// GBK text (lines split at line feeds, at most 4095 bytes used) with its
// top-left corner at org, fontSize pixels high. Throws cv::Exception for an
// image without pixels or of other than 1 or 3 channels, and when the text
// bitmap cannot be made (no font, no text, absurd sizes).
void putTextZH(cv::Mat& dst, const char* text, cv::Point org, cv::Scalar colour, int fontSize);

}  // namespace qv::img
