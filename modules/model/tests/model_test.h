// Test helper: the model on inputs the test sets, with the calls of each input recorded.
#pragma once

#include <string>
#include <vector>

#include "modules/model/simulink.h"

struct ModelInputs {
  uint8_t trigger = 0, gps = 0, outReq = 0, reset = 0, laptrig = 0;
  uint16_t gpsSeg = 0;
  float speed = 0.0f, fuel = 0.0f;
  // Grows with every recorded step until a test assigns a fresh ModelInputs.
  std::vector<std::string> calls;  // "step0", "step1", "step2" by their first input
};
// The one instance is shared by all tests in the program, so each test must reset it.
inline ModelInputs& modelInputs() {
  static ModelInputs in;
  return in;
}
// The entries are matched to model_inputs_t by position, so their order must follow its fields.
// The lambdas capture nothing, as plain function pointers require.
inline const model_inputs_t* modelTestInputs() {
  static const model_inputs_t t = {
      [] {
        modelInputs().calls.push_back("step0");
        return modelInputs().trigger;
      },
      [] { return modelInputs().gps; },
      [] {
        modelInputs().calls.push_back("step1");
        return modelInputs().speed;
      },
      [] {
        // Reading clears the request, so one set by a test is seen once; the segment and lap
        // triggers below do the same.
        uint8_t r = modelInputs().outReq;
        modelInputs().outReq = 0;
        return r;
      },
      [] {
        uint16_t g = modelInputs().gpsSeg;
        modelInputs().gpsSeg = 0;
        return g;
      },
      [] { return modelInputs().reset; },
      [] {
        modelInputs().calls.push_back("step2");
        return modelInputs().fuel;
      },
      [] {
        uint8_t r = modelInputs().laptrig;
        modelInputs().laptrig = 0;
        return r;
      },
  };
  return &t;
}
