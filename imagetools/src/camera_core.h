#pragma once
// The camera family on the video-capture object of the codec library: one
// object per handle. Shared by the face library's camera tools and by the
// camera library stand-in, which export it under names of their own.
#include <cstdint>

namespace qv::cam {

struct Camera;

// V4L2 device with that index; null when it does not open.
Camera* OpenIndex(int32_t index);
// A stream address (rtsp, rtmp, http(s), udp, tcp, rtp, srt) or a regular
// video file, read through FFmpeg only; other names open nothing.
Camera* OpenName(const char* name);
void Close(Camera* camera);
// 1 when a frame of Width() x Height() x 3 bytes went into frame, else 0.
int Capture(Camera* camera, uint8_t* frame);
int Width(Camera* camera);
int Height(Camera* camera);
int SetWidth(Camera* camera, uint32_t width);
int SetHeight(Camera* camera, uint32_t height);

}  // namespace qv::cam
