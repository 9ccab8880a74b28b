/*
 * Draws the reconstruction over the camera image with OpenGL buffers and shaders. Init makes the
 * window and its context, and the GL work that follows needs that context current.
 * UpdateBackground and UpdateMeshes copy the caller's data into GL objects, SetViewFromPose sets
 * the view matrix, and DrawFrame paints the image first, the meshes over it, and then swaps. Each
 * drawable owns its buffers and its program and unbinds them after drawing, so the next one does
 * not inherit them.
 */
#include "DemoPointCloudViewer.h"

// GLEW before any other GL header.
#include <GL/glew.h>
// GLFW after GLEW, so that it takes GLEW's declarations.
#include <GLFW/glfw3.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "ViewerMath.h"

namespace quorviewer {

namespace {

// Window and image are both 4:3, so the image fills the window scaled by 800 / 640 = 600 / 480 =
// 1.25 without distortion. A change to one size has to keep that ratio, which the projection uses
// too.
constexpr int kWindowWidth = 800;
constexpr int kWindowHeight = 600;
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;

// Point size falls with distance: with pSizeScale 2, a point at eye.z 3 is 2 * 4.5 / 3 = 3 pixels
// wide, and at eye.z 9 it is 1. A useWhite above 0 replaces the vertex colours.
const char* kPointMeshVertexBody =
    "attribute vec3 a_position;\n"
    "attribute vec4 a_color;\n"
    "uniform mat4 projMtx;\n"
    "uniform mat4 mvMtx;\n"
    "uniform float pSizeScale;\n"
    "uniform float useWhite;\n"
    "varying vec4 color;\n"
    "void main() {\n"
    "  vec4 eye = mvMtx * vec4(a_position, 1.0);\n"
    "  gl_Position = projMtx * eye;\n"
    "  gl_PointSize = pSizeScale * abs(4.5 / eye.z);\n"
    "  if (useWhite > 0.0) color = vec4(1.0, 1.0, 1.0, 1.0); else color = a_color;\n"
    "}\n";

// Blue is raised by half, so 0.4 becomes 0.6; what passes 1 is clamped when written to the window,
// so white stays white.
const char* kPointMeshFragmentBody =
    "varying vec4 color;\n"
    "void main() {\n"
    "  gl_FragColor = color * vec4(1.0, 1.0, 1.5, 1.0);\n"
    "}\n";

// The corners are clip coordinates already, so neither the pose nor the projection moves the
// image.
const char* kImageVertexBody =
    "attribute vec3 a_position;\n"
    "attribute vec2 a_uv;\n"
    "varying vec2 uvCoord;\n"
    "void main() {\n"
    "  uvCoord = a_uv;\n"
    "  gl_Position = vec4(a_position, 1.0);\n"
    "}\n";

const char* kImageFragmentBody =
    "uniform sampler2D colorMap;\n"
    "varying vec2 uvCoord;\n"
    "void main() {\n"
    "  gl_FragColor = texture2D(colorMap, uvCoord);\n"
    "}\n";

// A #version line has to come before any other statement, so these go in front of the bodies
// above. GLSL 1.20 has no precision statement, which is why only the ES header carries one.
const char* kVersion100 = "#version 100\nprecision highp float;\n";
const char* kVersion120 = "#version 120\n";

// Compiles one stage; 0 on failure after printing its log as BuildShaderProgram describes.
GLuint CompileStage(GLenum type, const char* source, const char* what)
{
  const GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok == GL_TRUE) return shader;
  GLint length = 0;
  glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  // At least one zero byte, so an empty log still prints as a valid string.
  std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
  if (length > 0) glGetShaderInfoLog(shader, length, nullptr, log.data());
  std::printf("%s shader of program  compilation info: \n%s\n", what, log.data());
  glDeleteShader(shader);
  std::printf("Create shader program error:\n");
  return 0;
}

// Whether the context takes GLSL ES 1.00: compiles a one-line fragment stage without printing anything.
bool AcceptsVersion100()
{
  const std::string source = std::string(kVersion100) + "void main() { gl_FragColor = vec4(1.0); }\n";
  const char* text = source.c_str();
  const GLuint shader = glCreateShader(GL_FRAGMENT_SHADER);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = GL_FALSE;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  glDeleteShader(shader);
  return ok == GL_TRUE;
}

// glBufferData copies the bytes, so the source may be a local array, as the quad's are.
void UploadStatic(GLenum target, GLuint buffer, const void* data, size_t bytes)
{
  glBindBuffer(target, buffer);
  glBufferData(target, static_cast<GLsizeiptr>(bytes), data, GL_STATIC_DRAW);
  glBindBuffer(target, 0);
}

}  // namespace

// The result is an int so that -1 can mean failure; the owners delete program_ only when it is
// above 0. Each failure path first deletes the stages and the program made so far.
int BuildShaderProgram(const char* vertexSource, const char* fragmentSource)
{
  const GLuint vs = CompileStage(GL_VERTEX_SHADER, vertexSource, "vertex");
  if (vs == 0) return -1;
  const GLuint fs = CompileStage(GL_FRAGMENT_SHADER, fragmentSource, "fragment");
  if (fs == 0) {
    glDeleteShader(vs);
    return -1;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  // The attribute bindings take effect with the second link.
  glBindAttribLocation(program, 0, "a_position");
  // Binding a name that a program does not declare is allowed, so both shader pairs share these
  // slots: meshes use 0 and 1, the background quad 0 and 2. The Draw methods rely on these
  // numbers.
  glBindAttribLocation(program, 1, "a_color");
  glBindAttribLocation(program, 2, "a_uv");
  glLinkProgram(program);
  GLint ok = GL_FALSE;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    std::vector<char> log(static_cast<size_t>(length > 0 ? length : 1), '\0');
    if (length > 0) glGetProgramInfoLog(program, length, nullptr, log.data());
    std::printf(": Shader program compilation info: \n%s", log.data());
    std::printf("Create shader program  error, abort\n\n");
    glDeleteShader(vs);
    glDeleteShader(fs);
    glDeleteProgram(program);
    return -1;
  }
  // Deleting an attached shader only marks it; GL frees it when the program goes.
  glDeleteShader(vs);
  glDeleteShader(fs);
  return static_cast<int>(program);
}

const char* ShaderHeader()
{
  static const char* header = nullptr;
  static std::once_flag once;
  // The first caller probes with its current context, and later callers reuse the answer. Both
  // strings are static, so the returned pointer stays valid.
  std::call_once(once, [] {
    if (AcceptsVersion100()) {
      header = kVersion100;
    } else {
      header = kVersion120;
      std::printf(
          "GLSL \"#version 100\" refused by this context; the viewer's shaders use \"#version 120\"\n");
    }
  });
  return header;
}

std::string PointMeshVertexShader() { return std::string(ShaderHeader()) + kPointMeshVertexBody; }
std::string PointMeshFragmentShader() { return std::string(ShaderHeader()) + kPointMeshFragmentBody; }
std::string ImageVertexShader() { return std::string(ShaderHeader()) + kImageVertexBody; }
std::string ImageFragmentShader() { return std::string(ShaderHeader()) + kImageFragmentBody; }

// ---------------------------------------------------------------------------------------------------
// ViewerMesh

ViewerMesh::~ViewerMesh()
{
  // A mesh that never went through Create makes no GL calls here; one that did needs its context
  // current.
  if (vertexBuffer_) glDeleteBuffers(1, &vertexBuffer_);
  if (indexBuffer_) glDeleteBuffers(1, &indexBuffer_);
  if (program_ > 0) glDeleteProgram(static_cast<GLuint>(program_));
}

// Call once, before Upload and with the context current: a second call would overwrite the names
// and leak the first buffers and program.
void ViewerMesh::Create()
{
  glGenBuffers(1, &indexBuffer_);
  glGenBuffers(1, &vertexBuffer_);
  program_ = BuildShaderProgram(PointMeshVertexShader().c_str(), PointMeshFragmentShader().c_str());
  const GLuint program = static_cast<GLuint>(program_);
  projLocation_ = glGetUniformLocation(program, "projMtx");
  mvLocation_ = glGetUniformLocation(program, "mvMtx");
  pSizeLocation_ = glGetUniformLocation(program, "pSizeScale");
  whiteLocation_ = glGetUniformLocation(program, "useWhite");
}

// Both kinds of drawable end up with an index buffer, so a single draw call in Draw serves either.
// The data is copied, and the caller's arrays are not needed after the return.
void ViewerMesh::Upload(const void* vertices, int vertexCount, int stride, const uint32_t* indices,
                        int indexCount)
{
  vertexCount_ = vertexCount > 0 ? vertexCount : 0;
  stride_ = stride;
  components_ = 3;
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  // Widened before the multiplication, since count times stride can pass the range of int. The new
  // store replaces the old one, so sizes may change between calls.
  glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertexCount_) * stride_, vertices, GL_DYNAMIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_);
  if (indexCount <= 0 || !indices) {
    indexed_ = false;
    indexCount_ = vertexCount_;
    std::vector<uint32_t> all(static_cast<size_t>(vertexCount_));
    // A point set lists every vertex once: three vertices give the indices 0, 1, 2.
    for (int i = 0; i < vertexCount_; ++i) all[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(all.size() * sizeof(uint32_t)), all.data(),
                 GL_DYNAMIC_DRAW);
  } else {
    indexed_ = true;
    indexCount_ = indexCount;
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(indexCount) * 4, indices, GL_DYNAMIC_DRAW);
  }
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void ViewerMesh::Draw(const float projection[16], const float modelView[16], float pointSizeScale,
                      float white) const
{
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_);
  glEnableVertexAttribArray(0);
  // With a buffer bound, the last argument is a byte offset into it and not an address.
  glVertexAttribPointer(0, components_, GL_FLOAT, GL_FALSE, stride_, reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(1);
  // The record's layout is inferred from its stride: a 32-byte point has four float colour
  // channels in bytes 16 to 31, a 16-byte one has four colour bytes in 12 to 15, where 255 becomes
  // 1.0. Indexed meshes use the byte form whatever their stride.
  if (stride_ > 16 && !indexed_) {
    glVertexAttribPointer(1, 4, GL_FLOAT, GL_FALSE, stride_, reinterpret_cast<const void*>(16));
  } else {
    glVertexAttribPointer(1, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride_, reinterpret_cast<const void*>(12));
  }
  glUseProgram(static_cast<GLuint>(program_));
  // No transpose: ProjectionFromFocal and ViewFromPose write column by column, with the
  // translation in elements 12 to 14.
  glUniformMatrix4fv(projLocation_, 1, GL_FALSE, projection);
  glUniformMatrix4fv(mvLocation_, 1, GL_FALSE, modelView);
  glUniform1f(pSizeLocation_, pointSizeScale);
  glUniform1f(whiteLocation_, white);
  glDrawElements(indexed_ ? GL_TRIANGLES : GL_POINTS, indexCount_, GL_UNSIGNED_INT, nullptr);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glUseProgram(0);
}

// ---------------------------------------------------------------------------------------------------
// BackgroundQuad

BackgroundQuad::BackgroundQuad()
{
  // GL objects are made right here, so a quad can be constructed only while a context is current.
  glGenBuffers(1, &indexBuffer_);
  glGenBuffers(1, &vertexBuffer_);
  program_ = BuildShaderProgram(ImageVertexShader().c_str(), ImageFragmentShader().c_str());
  colorMapLocation_ = glGetUniformLocation(static_cast<GLuint>(program_), "colorMap");
  // x, y, z, u, v; the image's first row at the top of the window, the quad at depth 0.99.
  const float vertices[] = {-1, -1, 0.99f, 0, 1, 1, -1, 0.99f, 1, 1, 1, 1, 0.99f, 1, 0, -1, 1, 0.99f, 0, 0};
  // Two triangles sharing the diagonal from bottom left (0) to top right (2).
  const uint32_t indices[] = {0, 1, 2, 0, 2, 3};
  UploadStatic(GL_ARRAY_BUFFER, vertexBuffer_, vertices, sizeof vertices);
  UploadStatic(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_, indices, sizeof indices);
  glGenTextures(1, &texture_);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // GL's default minifying filter wants mipmaps; with the single level that Load supplies, the
  // texture would be incomplete without this line.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_2D, 0);
}

BackgroundQuad::~BackgroundQuad()
{
  glDeleteTextures(1, &texture_);
  glDeleteBuffers(1, &indexBuffer_);
  glDeleteBuffers(1, &vertexBuffer_);
  if (program_ > 0) glDeleteProgram(static_cast<GLuint>(program_));
}

void BackgroundQuad::Load(const uint8_t* rgba)
{
  glUseProgram(static_cast<GLuint>(program_));
  glBindTexture(GL_TEXTURE_2D, texture_);
  // Rows of 640 RGBA pixels are 4-byte aligned already; said anyway, since the state is shared.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // Reads 640 * 480 * 4 = 1,228,800 bytes from rgba and copies them, so the buffer has to be that
  // long but need not outlive the call.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kImageWidth, kImageHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
}

void BackgroundQuad::Draw() const
{
  glUseProgram(static_cast<GLuint>(program_));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture_);
  // The sampler takes the number of the texture unit, 0 for GL_TEXTURE0, not the texture's name.
  glUniform1i(colorMapLocation_, 0);
  glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer_);
  glEnableVertexAttribArray(0);
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(0));
  glEnableVertexAttribArray(2);
  // Five floats make a 20-byte record; u and v follow the three position floats, hence offset 12.
  glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, 20, reinterpret_cast<const void*>(12));
  glDrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_INT, nullptr);
  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(2);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glUseProgram(0);
}

// ---------------------------------------------------------------------------------------------------
// DemoPointCloudViewer

DemoPointCloudViewer::~DemoPointCloudViewer()
{
  // The drawables hold GL objects of this viewer's context.
  if (window_) {
    // Without a window there is nothing to release, since both update methods return before
    // creating a drawable.
    ClearMeshes();
    background_.reset();
  }
}

bool DemoPointCloudViewer::Init(float focalPixels)
{
  if (!glfwInit()) return false;
  window_ = glfwCreateWindow(kWindowWidth, kWindowHeight, "3D Reconstruction", nullptr, nullptr);
  if (!window_) {
    glfwTerminate();
    return false;
  }
  glfwMakeContextCurrent(window_);
  // glewInit loads the GL entry points and needs a current context, so it stands after
  // glfwMakeContextCurrent and before the GL calls below.
  if (glewInit() != GLEW_OK) {
    glfwDestroyWindow(window_);
    window_ = nullptr;
    return false;
  }
  // Swaps wait for the display's refresh, which also paces a loop around DrawFrame.
  glfwSwapInterval(1);
  glClearColor(0.25f, 0.25f, 0.25f, 0.0f);
  glEnable(GL_DEPTH_TEST);
  glEnable(GL_POINT_SMOOTH);
  // Without this, desktop GL ignores the gl_PointSize that the vertex shader writes.
  glEnable(GL_PROGRAM_POINT_SIZE);
  // The focal length is in pixels of the 480-row image: 480 gives a half-angle tangent of 0.5, so
  // a vertical scale of 2 and a horizontal one of 1.5.
  ProjectionFromFocal(focalPixels, projection_);
  return true;
}

// modelView_ starts as all zeros, which is no view, so call this before the first frame that has
// meshes.
void DemoPointCloudViewer::SetViewFromPose(const float pose[16]) { ViewFromPose(pose, modelView_); }

void DemoPointCloudViewer::UpdateBackground(const uint8_t* rgba)
{
  if (!window_ || !rgba) return;
  // Created on the first image, when the context its constructor needs exists.
  if (!background_) background_ = std::make_unique<BackgroundQuad>();
  background_->Load(rgba);
}

// Without grouping, the one mesh under key 0 is refilled. With grouping, only the listed sectors
// change and the others keep their drawables. For sector counts 3, 0, 5 and stride 16, the first
// sector reads bytes 0 to 47, the second loses its drawable and the third starts at byte 48.
void DemoPointCloudViewer::UpdateMeshes(int vertexCount, int vertexStride, int sectorCount, int indexCount,
                                        const void* vertices, const uint32_t* indices,
                                        const int32_t* sectorKeys, const int32_t* sectorVertexCounts,
                                        const int32_t* sectorIndexCounts, bool grouping)
{
  if (!window_) return;
  // Key 0 means the whole output in one mode and a sector in the other, so drawables must not
  // survive the switch.
  if (grouping != grouping_) {
    ClearMeshes();
    grouping_ = grouping;
  }
  // 12 bytes is the smallest record that holds the three position floats.
  if (vertexCount < 0 || vertexStride < 12 || (vertexCount > 0 && !vertices)) return;
  if (indexCount > 0 && !indices) indexCount = 0;
  if (!grouping) {
    std::unique_ptr<ViewerMesh>& mesh = meshes_[0];
    if (!mesh) {
      mesh = std::make_unique<ViewerMesh>();
      mesh->Create();
    }
    mesh->Upload(vertices, vertexCount, vertexStride, indices, indexCount);
    return;
  }
  if (sectorCount <= 0 || !sectorKeys || !sectorVertexCounts || (indexCount > 0 && !sectorIndexCounts))
    return;
  const uint8_t* vertexBytes = static_cast<const uint8_t*>(vertices);
  // Running offsets in long long, so adding a sector's count cannot overflow before it is compared
  // with the totals.
  long long firstVertex = 0;
  long long firstIndex = 0;
  for (int s = 0; s < sectorCount; ++s) {
    const long long sectorVertices = sectorVertexCounts[s];
    const long long sectorIndices = indexCount > 0 ? sectorIndexCounts[s] : 0;
    // A sector that claims more than the totals hold would read past the caller's arrays.
    if (sectorVertices < 0 || sectorIndices < 0 || firstVertex + sectorVertices > vertexCount ||
        firstIndex + sectorIndices > indexCount) {
      // Later sectors cannot be located once a count is wrong, because their offsets are sums of
      // the earlier ones. Sectors already uploaded stay.
      break;
    }
    // A sector meshed again to nothing: its drawable goes.
    if (sectorVertices == 0) {
      meshes_.erase(sectorKeys[s]);
      // Indices claimed by an empty sector are still stepped over, or the next sector would read
      // the wrong ones.
      firstIndex += sectorIndices;
      continue;
    }
    std::unique_ptr<ViewerMesh> mesh = std::make_unique<ViewerMesh>();
    mesh->Create();
    const void* sectorVertexData = vertexBytes + firstVertex * vertexStride;
    if (indexCount > 0) {
      // Each sector's indices count from its own first vertex already.
      mesh->Upload(sectorVertexData, static_cast<int>(sectorVertices), vertexStride, indices + firstIndex,
                   static_cast<int>(sectorIndices));
    } else {
      mesh->Upload(sectorVertexData, static_cast<int>(sectorVertices), vertexStride, nullptr, 0);
    }
    // Assigning over an existing key destroys the old mesh, and its destructor deletes its buffers
    // and program.
    meshes_[sectorKeys[s]] = std::move(mesh);
    firstVertex += sectorVertices;
    firstIndex += sectorIndices;
  }
}

void DemoPointCloudViewer::DrawFrame(float pointSizeScale, float white)
{
  if (!window_) return;
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (background_) {
    // The quad's depth of 0.99 is nearer than most of the scene: a point at eye z 1 lands at
    // 1.00001 - 0.00100001, about 0.999. If the quad wrote depth, it would hide such points.
    glDepthMask(GL_FALSE);
    background_->Draw();
  }
  if (!meshes_.empty()) {
    // Triangles are drawn as wireframe, so the image shows between the lines; point sets are not
    // affected.
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    // Lets near parts hide far ones, and lets the next glClear, which obeys this mask, reset the
    // depths written here.
    glDepthMask(GL_TRUE);
    for (const auto& entry : meshes_) entry.second->Draw(projection_, modelView_, pointSizeScale, white);
    // Back to filled, or the next frame's background quad would be drawn as outlines.
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  }
  // Read before the swap, after which the back buffer's content is undefined.
  if (!screenshotPath_.empty()) saveScreenshot();
  glfwSwapBuffers(window_);
  glfwPollEvents();
}

void DemoPointCloudViewer::saveScreenshot()
{
  cv::Mat rgba(kWindowHeight, kWindowWidth, CV_8UC4);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadBuffer(GL_BACK);
  // A row is 800 * 4 = 3200 bytes, a multiple of the pack alignment, so GL's rows match the Mat's
  // without padding.
  glReadPixels(0, 0, kWindowWidth, kWindowHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
  cv::Mat bgr;
  cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
  cv::flip(bgr, bgr, 0);  // GL's first row is the bottom one
  // imwrite picks the format from the extension, so the temporary name has to end in .png too.
  const std::string partial = screenshotPath_ + ".part.png";
  if (cv::imwrite(partial, bgr)) std::rename(partial.c_str(), screenshotPath_.c_str());
  // Cleared on failure as well: one request makes one attempt, not one per frame.
  screenshotPath_.clear();
}

void DemoPointCloudViewer::ClearMeshes() { meshes_.clear(); }

}  // namespace quorviewer
