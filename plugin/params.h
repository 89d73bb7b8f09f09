// The 20 parameters: their table, the choice labels, and the text conversions.
#pragma once

#include <cstddef>

// One row of PD. A row with labels is a choice: values 0 .. nlabels-1, value i shows label i.
struct PDef {
  const char* name;
  double min;
  double max;
  double def;
  const char* const* labels;  // null unless a choice
  int nlabels;                // 0 unless a choice
};

extern const char* const N_ONOFF[2];
extern const char* const N_PWR[2];
extern const char* const N_OS[2];
extern const char* const N_TAP[3];
namespace kfin {
extern const char* const N_REF[2];
}  // namespace kfin

// Indexed by parameter id.
extern const PDef PD[20];

// Clamps v into [min, max] of row d: not below max leaves max, then not above min leaves min,
// so a value that is not a number becomes max.
double clampParam(const PDef& d, double v);
