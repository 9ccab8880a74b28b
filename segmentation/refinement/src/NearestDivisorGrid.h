// The superpixel grid: per dimension the divisor of the frame size nearest to the nominal cell size.
#pragma once

namespace Quor {

// For width and height separately: the nominal size when it divides the value; otherwise the largest
// divisor below it when that is strictly nearer than the smallest divisor above it, else the one above.
// Values below the nominal size are the caller's fault; they get a cell of the whole value.
inline int NearestDivisor(int value, int nominal)
{
  if (value <= 0 || nominal <= 0) return 1;
  if (value <= nominal) return value;
  if (value % nominal == 0) return nominal;
  int up = nominal + 1;
  while (value % up != 0) ++up;
  int down = nominal - 1;
  while (down > 1 && value % down != 0) --down;
  if (down < 1) down = 1;
  return nominal - down < up - nominal ? down : up;
}

inline void NearestDivisorGrid(int width, int height, int nominal, int* cellWidth, int* cellHeight)
{
  *cellWidth = NearestDivisor(width, nominal);
  *cellHeight = NearestDivisor(height, nominal);
}

}  // namespace Quor
