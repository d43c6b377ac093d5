#pragma once
// The image steps that work on faces already found: crops, alignments, the
// two-point landmarks, quality, liveness, masks and features. Steps throw
// when the network library cannot process an image or box; the engine's
// methods turn that into their failure codes.
#include <functional>

#include <opencv2/core.hpp>

#include "feature.h"
#include "networks.h"
#include "oculen.h"

namespace oculen {

inline constexpr int kAlignedSide = 112;

// The caller's pixels as a matrix without copying; false for a null image,
// a side of 0 or less, or a buffer size beyond int.
bool WrapImage(const uint8_t* image, int width, int height, cv::Mat& out);

// Square face crop: the box squared on its longer side, black where it
// leaves the image, resized to n x n. side/left/top give the square in
// image coordinates.
struct SquareCrop {
  int side = 0, left = 0, top = 0;
  cv::Mat pixels;
};
// False when the square is empty or far larger than the image (a record
// that no detection wrote).
bool SquareFaceCrop(const cv::Mat& image, const QVFACEINFOEX& face, int n, SquareCrop& out);

// The similarity u = a x + b y + tx, v = -b x + a y + ty that best maps the
// source points onto the targets (least squares), as [a, b, tx; -b, a, ty].
cv::Matx23d SimilarityTransform(const cv::Point2f* source, const cv::Point2f* target, int count);
// 112 x 112 aligned faces, black outside the image.
cv::Mat AlignFivePoints(const cv::Mat& image, const cv::Point2f source[5]);
cv::Mat AlignTwoPoints(const cv::Mat& image, const cv::Point2f source[2]);
// The record's cascade points 0 to 4, and its landmark points 5 and 6.
void FivePoints(const QVFACEINFOEX& face, cv::Point2f out[5]);
void TwoPoints(const QVFACEINFOEX& face, cv::Point2f out[2]);

// Key points 5 and 6 of each record.
void TwoPointLandmarks(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces);
// `quality` of each record.
void FaceQuality(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces);
// The blur test of enrolment: the face box inside the image.
bool FaceIsSharp(const cv::Mat& image, const QVFACEINFOEX& face);

// One grey channel 0.299 b0 + 0.587 b1 + 0.114 b2 of a blue-green-red face.
cv::Mat NearInfraredGrey(const cv::Mat& aligned);
void Liveness(LivenessNets& nets, bool nearInfrared, const cv::Mat& image, int count, QVFACEINFOEX* faces);
void MaskScores(Network& net, const cv::Mat& image, int count, QVFACEINFOEX* faces);

enum class Alignment { FivePoints, TwoPoints };
// One 520-byte record per face at features + 520 i.
void ExtractFeatures(Network& net, FeatureKind kind, Alignment alignment, const cv::Mat& image, int count,
                     const QVFACEINFOEX* faces, uint8_t* features);
// The aligned face the masked recogniser sees: rows 56 to 111 black.
void BlackOutLowerHalf(cv::Mat& aligned);

// The search ring of a track: one per slot, the id modulo 100.
inline constexpr int kRingCount = 100;
int RingSlot(int32_t trackId);

// A face whose normal feature scores below this against the last feature of
// the track it overlaps is plainly not that track's face. Measured with the
// trained networks on 240-pixel faces of the sample photos: the same face a
// frame later moved or resized 0.97 or more, blurred from sharp to a Gaussian
// of 4 pixels at once 0.716 or more; another photo of the same person 0.887,
// blurred 0.72. Different people: median 0.56, 95 % of sharp pairs below
// 0.69, a stranger against a blurred face 0.665; faces both blurred come
// closer (median 0.63), so a blurred look-alike may still pass. Below the
// service's match threshold (0.76): only a face the recogniser plainly
// rejects loses the track.
inline constexpr float kSameFaceScore = 0.70f;

// Tracking by overlap of the integer boxes.
double BoxOverlap(const QVFACEINFOEX& a, const QVFACEINFOEX& b);
// True when current face i is plainly not the face of previous face j's track.
using NotTheTracksFace = std::function<bool(int current, int previous)>;
// Gives each current face its track: carried from the previous face it
// overlaps most, or a new id (started as StartTrack does) whose ring no other
// face of the frame searches in. A pair for which `notTheFace` holds counts as
// not overlapping, so such a face neither carries that track on nor takes it
// from the face that does. `rings` is the engine's table of kRingCount search
// rings, or null; `notTheFace` may be empty.
void AssignTracks(const QVFACEINFOEX* previous, int previousCount, QVFACEINFOEX* current, int currentCount,
                  int32_t* const* rings, const NotTheTracksFace& notTheFace = {});
// A ring's int32 values: the search's (galleryMax + 1) x 3, then the track's
// id and the normal feature of its face in the last frame that showed it.
size_t RingValues(int galleryMax);
void KeepTrackFeature(int32_t* ring, int galleryMax, int32_t trackId, const uint8_t* feature);
// False when the ring holds no feature of this track.
bool TrackFeature(const int32_t* ring, int galleryMax, int32_t trackId, uint8_t* feature);
// Every field -1 but trackId and identified 0.
QVFACEINFOEX EmptyTrackRecord();
// A face that starts a track: the id, unidentified, no person and score
// (what the caller's array held there belongs to another face), and a new
// search cycle in the id's ring, whose scores belong to a departed face.
void StartTrack(QVFACEINFOEX& face, int32_t id, int32_t* const* rings);

}  // namespace oculen
