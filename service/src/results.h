#pragma once
// The service's own result codes; a called library's or driver's code passes
// through unchanged. One value may mean different things to different
// commands, hence several names for it.
namespace selvane {

constexpr int kResultOk = 0;
// -1
constexpr int kPhotoNotWritten = -1;  // CmdReadCard, CmdGetPhoto
constexpr int kCameraNotOpened = -1;  // CamShowVideo
constexpr int kNoFaceMatch = -1;      // FaceMatch
// -2
constexpr int kPhotoNotDecoded = -2;   // CmdReadCard, CmdGetPhoto: the decoder failed
constexpr int kNoTempFolder = -2;      // CamShowVideo
constexpr int kImageFileMissing = -2;  // FaceEnroll: missing or empty
// -3
constexpr int kPhotoNotReadable = -3;  // CmdGetPhoto: the decoded photo
constexpr int kBadData = -3;           // Base64 text or image that does not decode
constexpr int kPreviewCancelled = -3;  // CamShowVideo
// -4, -5
constexpr int kBmpNotReadBack = -4;     // CamShowVideo
constexpr int kBmpSizeNotWhole = -5;    // CamShowVideo
// -6
constexpr int kCameraStopped = -6;  // CamShowVideo: the camera delivers no frame
constexpr int kNoSuchCommand = -7;
// -100, as the fingerprint library answers an overlapping capture: a command
// of the same lock runs and too many others wait for it.
constexpr int kBusy = -100;

}  // namespace selvane
