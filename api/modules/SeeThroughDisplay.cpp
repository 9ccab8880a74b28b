// The see-through display: the undistorted pair of every frame in two textures of the module's own
// device, two sets of quads (A and B, a quad per camera) posed with the camera poses, and the host's render
// event that copies both into the host's textures and vertex buffers.
//
// The module thread (display step) and the host's render thread (render step) meet under the texture
// lock: the render step sees the textures and quad lists of one whole pass, never half of one.
#include <cstring>

#include "ModuleSupport.h"
#include "SeeThroughModule.h"
#include "TessaroLog.h"

using namespace quorkx;

namespace {

constexpr const char* kMainf = "SeeThroughModule::mainf";

// Templates in the camera's frame: in front of the camera, centred 0.0026 above its axis.
constexpr float kAX = 4.209155082702637f, kATop = 2.7477009296417236f, kABottom = -2.7425010204315186f,
                kAZ = 1.9290000200271606f;
constexpr float kBX = 4.188107967376709f, kBTop = 2.7339749336242676f, kBBottom = -2.7287750244140625f,
                kBZ = 1.9190000295639038f;

// The formats a texture of the internal textures' layout (four 8-bit channels, red first) comes in.
bool isRgba8(DXGI_FORMAT format)
{
  return format == DXGI_FORMAT_R8G8B8A8_TYPELESS || format == DXGI_FORMAT_R8G8B8A8_UNORM ||
         format == DXGI_FORMAT_R8G8B8A8_UNORM_SRGB;
}

template <class T>
void releaseAndClear(T*& object)
{
  if (object) object->Release();
  object = nullptr;
}

}  // namespace

const QuadVertex SeeThroughModule::kQuadTemplateA[4] = {
    {-kAX, kABottom, kAZ, 0, 0, -1, 0, 1},
    {kAX, kATop, kAZ, 0, 0, -1, 1, 0},
    {kAX, kABottom, kAZ, 0, 0, -1, 1, 1},
    {-kAX, kATop, kAZ, 0, 0, -1, 0, 0},
};

const QuadVertex SeeThroughModule::kQuadTemplateB[4] = {
    {-kBX, kBBottom, kBZ, 0, 0, -1, 0, 1},
    {kBX, kBTop, kBZ, 0, 0, -1, 1, 0},
    {kBX, kBBottom, kBZ, 0, 0, -1, 1, 1},
    {-kBX, kBTop, kBZ, 0, 0, -1, 0, 0},
};

bool SeeThroughModule::displayWanted() const
{
  return (m_showA[0].load() && m_showA[1].load()) || (m_showB[0].load() && m_showB[1].load());
}

bool SeeThroughModule::_AllocateInternalD3D11Texture2D()
{
  if (!m_hostTextureLeft.load() || !m_hostTextureRight.load() || !m_ownDevice) return false;
  m_internalTextureDesc = D3D11_TEXTURE2D_DESC{UINT(m_undistortedWidth),
                                               UINT(m_undistortedHeight),
                                               1,
                                               1,
                                               DXGI_FORMAT_R8G8B8A8_UNORM,
                                               {1, 0},
                                               D3D11_USAGE_DEFAULT,
                                               D3D11_BIND_RENDER_TARGET,
                                               0,
                                               D3D11_RESOURCE_MISC_SHARED};
  for (ID3D11Texture2D** texture : {&m_internalTextureLeft, &m_internalTextureRight}) {
    if (*texture) continue;
    if (FAILED(m_ownDevice->CreateTexture2D(&m_internalTextureDesc, nullptr, texture)) || !*texture) {
      *texture = nullptr;
      ModuleError(m_log, kLogTextureCreationFailed, "Create D3D11 Texture2D FAILED",
                  "SeeThroughModule::AllocateInternalD3D11Texture2D", 792);
    } else {
      ModuleInfo(m_log, "Create D3D11 Texture2D SUCCEEDED", Tessaro_Log::KXLogLevel_4);
    }
  }
  return m_internalTextureLeft && m_internalTextureRight;
}

bool SeeThroughModule::_PoseQuads(const QuadList& model, QuadList& world, const float* m)
{
  if (model.empty() || model.size() != world.size() || !m) return false;
  for (size_t i = 0; i < model.size(); ++i) {
    const QuadVertex& p = model[i];
    QuadVertex& w = world[i];
    w.x = m[0] * p.x + m[4] * p.y + m[8] * p.z + m[12];
    w.y = m[1] * p.x + m[5] * p.y + m[9] * p.z + m[13];
    w.z = m[2] * p.x + m[6] * p.y + m[10] * p.z + m[14];
  }
  return true;
}

void SeeThroughModule::_DisplayStep(const uint8_t* left, const uint8_t* right, const float* leftPose,
                                    const float* rightPose)
{
  std::lock_guard<std::mutex> lock(m_textureLock);
  if (!_AllocateInternalD3D11Texture2D()) {
    ModuleError(m_log, kLogNoInternalTextures, "D3D11 Error 0003", kMainf, 478);
    return;
  }
  if (!m_ownDevice) {
    ModuleError(m_log, kLogNoOwnDevice, "D3D11 Error 0002", kMainf, 474);
  } else {
    ID3D11DeviceContext* context = nullptr;
    m_ownDevice->GetImmediateContext(&context);
    if (!context) {
      ModuleError(m_log, kLogNoContext, "D3D11 Error 0001", kMainf, 472);
    } else {
      const UINT rowPitch = UINT(m_undistortedChannels * m_undistortedWidth);
      if (!m_internalTextureLeft || !left) {
        ModuleError(m_log, kLogNoLeftTexture, "no left fame D3D buffer", kMainf, 449);
      } else {
        context->UpdateSubresource(m_internalTextureLeft, 0, nullptr, left, rowPitch, 0);
      }
      if (!m_internalTextureRight || !right) {
        ModuleError(m_log, kLogNoRightTexture, "no right fame D3D buffer", kMainf, 451);
      } else {
        context->UpdateSubresource(m_internalTextureRight, 0, nullptr, right, rowPitch, 0);
      }
      context->Release();
    }
  }
  if (m_showA[0].load() && m_showA[1].load()) {
    if (!_PoseQuads(modelList(0, 0), worldList(0, 0), leftPose))
      ModuleWarning(m_log, kLogNoLeftPoseA, "no left pose upadate", kMainf, 457);
    if (!_PoseQuads(modelList(0, 1), worldList(0, 1), rightPose))
      ModuleWarning(m_log, kLogNoRightPoseA, "no right pose upadate", kMainf, 460);
  }
  if (m_showB[0].load() && m_showB[1].load()) {
    if (!_PoseQuads(modelList(1, 0), worldList(1, 0), leftPose))
      ModuleWarning(m_log, kLogNoLeftPoseB, "no left pose upadate", kMainf, 465);
    if (!_PoseQuads(modelList(1, 1), worldList(1, 1), rightPose))
      ModuleWarning(m_log, kLogNoRightPoseB, "no right pose upadate", kMainf, 468);
  }
}

void SeeThroughModule::_CopyToHostTexture(ID3D11Texture2D* internal, ID3D11Texture2D* host)
{
  // The host's texture must have the internal texture's size and texel layout: a copy between other
  // resources is not defined.
  D3D11_TEXTURE2D_DESC hostDesc{};
  host->GetDesc(&hostDesc);
  if (hostDesc.Width != m_internalTextureDesc.Width || hostDesc.Height != m_internalTextureDesc.Height ||
      !isRgba8(hostDesc.Format) || hostDesc.Usage == D3D11_USAGE_IMMUTABLE)
    return;

  IDXGIResource* dxgi = nullptr;
  HANDLE handle = nullptr;
  if (FAILED(internal->QueryInterface(IID_IDXGIResource, reinterpret_cast<void**>(&dxgi))) || !dxgi) return;
  const HRESULT shared = dxgi->GetSharedHandle(&handle);
  dxgi->Release();
  if (FAILED(shared)) return;
  if (m_ownContext) m_ownContext->Flush();

  ID3D11Device* hostDevice = nullptr;
  host->GetDevice(&hostDevice);
  if (!hostDevice) return;
  ID3D11Resource* opened = nullptr;
  if (SUCCEEDED(
          hostDevice->OpenSharedResource(handle, IID_ID3D11Resource, reinterpret_cast<void**>(&opened))) &&
      opened) {
    ID3D11DeviceContext* context = nullptr;
    hostDevice->GetImmediateContext(&context);
    if (context) {
      context->CopyResource(host, opened);
      context->Release();
    }
    opened->Release();
  }
  hostDevice->Release();
}

void SeeThroughModule::_WriteQuads(const QuadList& list, ID3D11Buffer* buffer, ID3D11DeviceContext* context)
{
  if (list.empty() || !context) return;
  D3D11_BUFFER_DESC desc{};
  buffer->GetDesc(&desc);
  // The vertices go stride bytes apart; a buffer that cannot hold a whole vertex at every stride is not
  // written at all.
  const UINT stride = desc.ByteWidth / UINT(list.size());
  if (stride < sizeof(QuadVertex)) return;
  D3D11_MAPPED_SUBRESOURCE mapped{};
  if (FAILED(context->Map(buffer, 0, D3D11_MAP_WRITE_DISCARD, 0, &mapped)) || !mapped.pData) return;
  uint8_t* out = static_cast<uint8_t*>(mapped.pData);
  for (size_t i = 0; i < list.size(); ++i) std::memcpy(out + i * stride, &list[i], sizeof(QuadVertex));
  context->Unmap(buffer, 0);
}

void SeeThroughModule::renderEvent(int)
{
  auto* hostDevice = static_cast<ID3D11Device*>(m_graphicsDevice.load());
  ID3D11Texture2D* hostLeft = m_hostTextureLeft.load();
  ID3D11Texture2D* hostRight = m_hostTextureRight.load();
  const bool showA = m_showA[0].load() && m_showA[1].load();
  if (!hostDevice || !hostLeft || !hostRight || !showA) return;

  std::lock_guard<std::mutex> lock(m_textureLock);
  ID3D11DeviceContext* hostContext = nullptr;
  hostDevice->GetImmediateContext(&hostContext);
  if (m_internalTextureLeft) _CopyToHostTexture(m_internalTextureLeft, hostLeft);
  if (m_internalTextureRight) _CopyToHostTexture(m_internalTextureRight, hostRight);

  ID3D11Buffer* aLeft = m_quadBufferALeft.load();
  ID3D11Buffer* aRight = m_quadBufferARight.load();
  if (showA && aLeft && aRight) {
    _WriteQuads(worldList(0, 0), aLeft, hostContext);
    _WriteQuads(worldList(0, 1), aRight, hostContext);
  }
  ID3D11Buffer* bLeft = m_quadBufferBLeft.load();
  ID3D11Buffer* bRight = m_quadBufferBRight.load();
  if (m_showB[0].load() && m_showB[1].load() && bLeft && bRight) {
    // Set B goes crosswise: the left quads into the buffer of id 223, the right ones into 222.
    _WriteQuads(worldList(1, 0), bRight, hostContext);
    _WriteQuads(worldList(1, 1), bLeft, hostContext);
  }
  if (hostContext) hostContext->Release();
}

void SeeThroughModule::_ReleaseDisplay()
{
  std::lock_guard<std::mutex> lock(m_textureLock);
  releaseAndClear(m_internalTextureLeft);
  releaseAndClear(m_internalTextureRight);
  if (m_ownContext) m_ownContext->ClearState();
  releaseAndClear(m_ownContext);
  releaseAndClear(m_ownDevice);
  for (QuadList& list : m_quadModel) list.clear();
  for (QuadList& list : m_quadWorld) list.clear();
}
