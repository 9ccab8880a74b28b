// The per-camera mapping table handed to the host: for every pixel of the distorted input image, where it
// lands in the undistorted, rectified output image.
#pragma once

#include <cstddef>
#include <vector>

class TessaroLogSystem;

class UndistortionTable {
public:
  // Four floats a record: the input pixel's centre (x + 0.5, y + 0.5), then its undistorted position in
  // the output image plus one half.
  static constexpr int kFloatsPerRecord = 4;

  UndistortionTable(TessaroLogSystem* log, int inputWidth, int inputHeight, int outputWidth,
                    int outputHeight);
  ~UndistortionTable();

  UndistortionTable(const UndistortionTable&) = delete;
  UndistortionTable& operator=(const UndistortionTable&) = delete;

  // Builds the table from the camera's K (9), D (4), R (9) and P (12 doubles, row-major 3 x 3 camera
  // matrix in the first nine).
  void CreateMappingTable(const double* K, const double* D, const double* R, const double* P);
  // Rebuilds the table in place with the rotation M x R (M on the left); buffer is the table's own.
  void UpdateMappingTable(const double* K, const double* D, const double* R, const double* P, const double* M,
                          float* buffer);

  // Null while the table holds no record (not built yet, or an input image without pixels).
  float* Buffer() { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  const float* Buffer() const { return m_buffer.empty() ? nullptr : m_buffer.data(); }
  std::size_t ByteSize() const { return m_buffer.size() * sizeof(float); }
  double CenterX() const { return m_centerX; }
  double CenterY() const { return m_centerY; }

private:
  void fill(const double* K, const double* D, const double* R, const double* P, const double* M,
            float* buffer);

  TessaroLogSystem* m_log;  // borrowed from the library context
  std::vector<float> m_buffer;
  double m_centerX = 0.0;
  double m_centerY = 0.0;
  int m_inputWidth;
  int m_inputHeight;
  int m_outputWidth;
  int m_outputHeight;
};
