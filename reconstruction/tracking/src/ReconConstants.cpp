/*
 * Pushes camera, frustum and boundary records from the host into the registered copies of the
 * matching constant block. RegisterConstantCopy fills one shared list, and each update function
 * hands its record to Upload, which serves the entries for that block and the backend in use at
 * that moment. Registration must come before the update, since an entry added later does not
 * receive earlier values. The camera record is also kept on the host, where HostCameraParams reads
 * it.
 */
#include "ReconConstants.h"

#include <string>

#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Device.h"

namespace DataProcessUtil {

namespace {

// A function-local static is built on first use, so a registration that runs during static
// initialisation still finds a constructed list.
std::vector<ConstantCopy>& Registry()
{
  static std::vector<ConstantCopy> copies;
  return copies;
}

struct UploadTexts {
  const char* sizeStatement;
  const char* copyStatement;
  const char* function;
  int sizeLine;
  int copyLine;
};

void Upload(ConstantBlock block, const void* record, size_t recordBytes, const UploadTexts& texts)
{
  const bool cuda = QUOR_GPU_ON_CUDA();
  for (const ConstantCopy& copy : Registry()) {
    if (copy.block != block || copy.cuda != cuda) continue;
    size_t size = 0;
    Quor::CheckCudaError(copy.size(&size), texts.sizeStatement,
                         std::string(texts.function) + ":" + std::to_string(texts.sizeLine));
    // Copies the smaller of the two sizes, so the read never runs past the host record: a 96-byte
    // symbol with an 80-byte record gets 80 bytes, and its tail stays unchanged.
    if (size > recordBytes) size = recordBytes;
    Quor::CheckCudaError(copy.copy(record, size), texts.copyStatement,
                         std::string(texts.function) + ":" + std::to_string(texts.copyLine));
  }
}

}  // namespace

void RegisterConstantCopy(const ConstantCopy& copy) { Registry().push_back(copy); }

const std::vector<ConstantCopy>& ConstantCopies() { return Registry(); }

namespace {
// All zero until the first UpdateConstCudaCameraParams.
CudaCameraParams g_hostCameraParams{};
}

const CudaCameraParams& HostCameraParams() { return g_hostCameraParams; }

// The statement texts and lines are those the error events have always carried.
void UpdateConstCudaCameraParams(const CudaCameraParams& params)
{
  g_hostCameraParams = params;
  Upload(ConstantBlock::CameraParams, &params, sizeof(params),
         {"cudaGetSymbolSize(&size, constCudaCameraParams)",
          "cudaMemcpyToSymbol(constCudaCameraParams, &params, size, 0, cudaMemcpyHostToDevice)",
          "DataProcessUtil::UpdateConstCudaCameraParams", 51, 52});
}

void UpdateConstCudaCameraFrustum(const CameraFrustum& frustum)
{
  Upload(ConstantBlock::CameraFrustum, &frustum, sizeof(frustum),
         {"cudaGetSymbolSize(&size, constCudaCameraFrustum)",
          "cudaMemcpyToSymbol(constCudaCameraFrustum, &frustum, size, 0, cudaMemcpyHostToDevice)",
          "DataProcessUtil::UpdateConstCudaCameraFrustum", 65, 66});
}

void UpdateConstCudaBoundaryParams(const BoundaryParams& params)
{
  Upload(ConstantBlock::BoundaryParams, &params, sizeof(params),
         {"cudaGetSymbolSize(&size, constCudaBoundaryParams)",
          "cudaMemcpyToSymbol(constCudaBoundaryParams, &params, size, 0, cudaMemcpyHostToDevice)",
          "DataProcessUtil::UpdateConstCudaBoundaryParams", 78, 79});
}

}  // namespace DataProcessUtil

void CameraCudaTextureObj::FreeCudaTextureObj()
{
  // A view owns nothing, so there is no runtime object to destroy: forgetting the memory is all.
  depth_texture_obj_ = Quor::gpu::Texture2D<float>(nullptr, 0, 0, 0);
  color_texture_obj_ = Quor::gpu::Texture2D<float4>(nullptr, 0, 0, 0);
}
