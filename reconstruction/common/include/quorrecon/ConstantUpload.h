// The upload of a constant block: the runtime is asked for the constant's size, then that many bytes
// are copied from the record, host to device, at offset 0; both statuses go to Quor::CheckCudaError
// with the statement's text and the location "<function>:<line>". Include it only from the backend
// source that declares the constant (constants are per source file, quorgpu/Constant.h).
#pragma once

#include <cstddef>
#include <string>

#include "quorcore/CudaErrorCheck.h"
#include "quorgpu/Constant.h"

#if QUOR_BACKEND_CUDA
#include <cuda_runtime.h>
#endif

namespace DataProcessUtil {

struct ConstantUploadTexts {
  const char* sizeStatement;  // e.g. "cudaGetSymbolSize(&size, constCudaCameraParams)"
  const char* copyStatement;  // e.g. "cudaMemcpyToSymbol(constCudaCameraParams, &params, size, 0, ...)"
  const char* function;       // e.g. "DataProcessUtil::UpdateConstCudaCameraParams"
  int sizeLine;
  int copyLine;
};

template <class Symbol, class Record>
void UploadConstant(Symbol& symbol, const Record& record, const ConstantUploadTexts& texts)
{
  // The copy reads the constant's size from the record: the two must agree.
  static_assert(sizeof(Symbol) == sizeof(Record),
                "a constant block is uploaded from a record of its own size");
  namespace gpu = Quor::gpu;
  size_t size = 0;
#if QUOR_BACKEND_CUDA
  const gpu::Status sizeStatus = gpu::FromCudaRuntime(cudaGetSymbolSize(&size, symbol));
#else
  size = gpu::ConstantSize(symbol);
  const gpu::Status sizeStatus = gpu::cudaSuccess;
#endif
  Quor::CheckCudaError(sizeStatus, texts.sizeStatement,
                       std::string(texts.function) + ":" + std::to_string(texts.sizeLine));
  if (size > sizeof(Record)) size = sizeof(Record);
  const gpu::Status copyStatus = gpu::CopyToConstant(symbol, &record, size, 0);
  Quor::CheckCudaError(copyStatus, texts.copyStatement,
                       std::string(texts.function) + ":" + std::to_string(texts.copyLine));
}

}  // namespace DataProcessUtil
