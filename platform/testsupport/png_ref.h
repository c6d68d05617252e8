// Reference images for drawing tests: PNG files (RGBA, 8 bits per channel) compared
// pixel for pixel.
//
// woxCheckReference(dir, name, w, h, argb) compares the 0xAARRGGBB pixels with
// "<dir>/<name>.png". On a mismatch (or a missing file) it writes
// "<name>.actual.png", "<name>.expected.png" and "<name>.diff.png" (differing pixels
// red over a dimmed copy) into $WOX_TEST_OUTPUT (by default "test-output" below
// the build folder, or /tmp), and fails with the count of
// differing pixels and the first one. With WOX_WRITE_REFERENCE=1 it rewrites the
// reference instead and passes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Writes / reads a PNG of 0xAARRGGBB pixels (stride = width). False on failure.
bool woxPngWrite(const std::string& path, int w, int h, const uint32_t* argb);
bool woxPngRead(const std::string& path, int* w, int* h, std::vector<uint32_t>* argb);

// Empty when the image equals the reference; else the reason.
std::string woxCheckReference(const std::string& dir, const std::string& name, int w, int h, const uint32_t* argb);
// Writes actual, expected and difference of two images (for tests that compute their
// expectation) into the output folder; gives the folder.
std::string woxWriteMismatch(const std::string& name, int w, int h, const uint32_t* actual, const uint32_t* expected);
