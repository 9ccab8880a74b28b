// The 3D samples' OpenGL viewer: an 800 x 600 window "3D Reconstruction" showing the depth module's
// 640 x 480 colour image as background and the reconstruction's live point cloud or mesh over it, one
// drawable per sector, with the depth camera's projection and a view from the headset camera's pose.
//
// Single-threaded: every call after Init comes from the thread that called Init (it owns the context).
// It knows nothing of the exported interface; callers hand it plain pointers and counts.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

struct GLFWwindow;

namespace quorviewer {

// Compiles and links a program from the two sources; -1 on failure after printing the info logs.
int BuildShaderProgram(const char* vertexSource, const char* fragmentSource);

// The GLSL header the viewer's shaders are compiled with: "#version 100" with highp floats where the
// context accepts it, else "#version 120" (desktop contexts that refuse GLSL ES). Needs a current context;
// decided once per process.
const char* ShaderHeader();

// The viewer's two shader pairs, with ShaderHeader() in front.
std::string PointMeshVertexShader();
std::string PointMeshFragmentShader();
std::string ImageVertexShader();
std::string ImageFragmentShader();

class ViewerMesh {
public:
  ViewerMesh() = default;
  ViewerMesh(const ViewerMesh&) = delete;
  ViewerMesh& operator=(const ViewerMesh&) = delete;
  ~ViewerMesh();

  void Create();
  // vertexCount vertices of `stride` bytes; with indexCount 0 the drawable is a point set over all
  // vertices, else a triangle mesh of the given 32-bit indices.
  void Upload(const void* vertices, int vertexCount, int stride, const uint32_t* indices, int indexCount);
  void Draw(const float projection[16], const float modelView[16], float pointSizeScale, float white) const;

  bool Indexed() const { return indexed_; }
  int IndexCount() const { return indexCount_; }
  int VertexCount() const { return vertexCount_; }
  int Stride() const { return stride_; }

private:
  unsigned indexBuffer_ = 0;
  unsigned vertexBuffer_ = 0;
  int program_ = -1;
  int projLocation_ = -1, mvLocation_ = -1, pSizeLocation_ = -1, whiteLocation_ = -1;
  int components_ = 3;
  int stride_ = 0;
  int indexCount_ = 0;
  int vertexCount_ = 0;
  bool indexed_ = false;
};

class BackgroundQuad {
public:
  BackgroundQuad();
  BackgroundQuad(const BackgroundQuad&) = delete;
  BackgroundQuad& operator=(const BackgroundQuad&) = delete;
  ~BackgroundQuad();

  void Load(const uint8_t* rgba640x480);
  void Draw() const;

private:
  unsigned texture_ = 0;
  unsigned indexBuffer_ = 0;
  unsigned vertexBuffer_ = 0;
  int program_ = -1;
  int colorMapLocation_ = -1;
};

class DemoPointCloudViewer {
public:
  DemoPointCloudViewer() = default;
  DemoPointCloudViewer(const DemoPointCloudViewer&) = delete;
  DemoPointCloudViewer& operator=(const DemoPointCloudViewer&) = delete;
  ~DemoPointCloudViewer();

  // Window, context, GL state and projection; false (and no window) when any of them fails.
  bool Init(float focalPixels);
  bool HasWindow() const { return window_ != nullptr; }

  void SetViewFromPose(const float pose[16]);
  void UpdateBackground(const uint8_t* rgba640x480);
  // Rebuilds the drawables from the reconstruction's live output. Sector arrays are read only when
  // grouping is on; sectors whose counts run past the totals are left out, and a sector without
  // vertices drops its drawable.
  void UpdateMeshes(int vertexCount, int vertexStride, int sectorCount, int indexCount, const void* vertices,
                    const uint32_t* indices, const int32_t* sectorKeys, const int32_t* sectorVertexCounts,
                    const int32_t* sectorIndexCounts, bool grouping);
  void DrawFrame(float pointSizeScale, float white);
  void ClearMeshes();

  // The next DrawFrame also writes the drawn frame as an 800 x 600 PNG (glReadPixels) to `path`, through
  // a file beside it that is renamed into place, so that a reader never sees half a file.
  void RequestScreenshot(const std::string& path) { screenshotPath_ = path; }

  std::atomic<bool> stop{false};  // the render thread ends its loop when set

  const float* Projection() const { return projection_; }
  const float* ModelView() const { return modelView_; }
  const std::map<int, std::unique_ptr<ViewerMesh>>& Meshes() const { return meshes_; }
  bool Grouping() const { return grouping_; }

private:
  void saveScreenshot();

  GLFWwindow* window_ = nullptr;
  std::map<int, std::unique_ptr<ViewerMesh>> meshes_;
  std::unique_ptr<BackgroundQuad> background_;
  float projection_[16] = {};
  float modelView_[16] = {};
  bool grouping_ = false;
  std::string screenshotPath_;
};

}  // namespace quorviewer
