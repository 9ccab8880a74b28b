/*
 * Checks how CheckCudaError turns a GPU status into an event of the default handler. A non-zero
 * status raises one type 2 event with code 19, whose message is the status name, and the handler's
 * thrower then ends the call with an exception reading "19". The argument's type selects the
 * runtime or the driver name table. Failing calls are raised first and then read back with
 * TakeRecords, which works because the recorder has stored the event before the exception leaves.
 * TakeRecords also empties the list, so one check does not see the events of the one before.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "EventCapture.h"
#include "quorcore/CudaErrorCheck.h"

using namespace coretest;

// Stand-ins with the CUDA headers' type names: the runtime's status enumeration and the driver's.
enum cudaError { cudaSuccessStandIn = 0, cudaErrorMemoryAllocationStandIn = 2 };
// Passed as it is, without CudaDriverStatus, a value of this type must still be named from the
// driver's table.
enum cudaError_enum { CUDA_SUCCESS_STAND_IN = 0, CUDA_ERROR_INVALID_HANDLE_STAND_IN = 400 };
// A status enum of a GPU layer that does not convert to int by itself.
enum class LayerStatus : int { Success = 0, MemoryAllocation = 2, NoDevice = 38 };

namespace {

struct Case {
  bool driver;
  int status;
  const char* name;
};

// A missing throw comes back as text too, so it shows up as a failed comparison with "19".
std::string Raise(const std::function<void()>& call)
{
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace

class CudaErrorCheckTest : public EventTest {};

TEST_F(CudaErrorCheckTest, FailedStatusBecomesErrorNineteenNamedAsInCuda8)
{
  // The numbers sit at the edges of gaps: 51 has a name, 52 and 53 have none, 54 has one again.
  // Status 2 is in both tables under different names, which shows that the right table is used.
  // Negative values must give "<unknown>" like other numbers without a name.
  const std::vector<Case> cases = {
      {false, 1, "cudaErrorMissingConfiguration"},
      {false, 2, "cudaErrorMemoryAllocation"},
      {false, 30, "cudaErrorUnknown"},
      {false, 35, "cudaErrorInsufficientDriver"},
      {false, 51, "cudaErrorPeerAccessNotEnabled"},
      {false, 52, "<unknown>"},
      {false, 53, "<unknown>"},
      {false, 54, "cudaErrorDeviceAlreadyInUse"},
      {false, 80, "cudaErrorNvlinkUncorrectable"},
      {false, 81, "<unknown>"},
      {false, 127, "cudaErrorStartupFailure"},
      {false, 10000, "cudaErrorApiFailureBase"},
      {false, -1, "<unknown>"},
      {true, 2, "CUDA_ERROR_OUT_OF_MEMORY"},
      {true, 8, "CUDA_ERROR_PROFILER_ALREADY_STOPPED"},
      {true, 9, "<unknown>"},
      {true, 202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
      {true, 203, "<unknown>"},
      {true, 220, "CUDA_ERROR_NVLINK_UNCORRECTABLE"},
      {true, 221, "<unknown>"},
      {true, 400, "CUDA_ERROR_INVALID_HANDLE"},
      {true, 719, "CUDA_ERROR_LAUNCH_FAILED"},
      {true, 999, "CUDA_ERROR_UNKNOWN"},
      {true, -5, "<unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.driver ? " driver" : " runtime"));
    const std::string what = Raise([&] {
      if (c.driver)
        Quor::CheckCudaError(Quor::CudaDriverStatus(c.status), "cuMemAlloc(&p, n)", "Pool::Grow:12");
      else
        Quor::CheckCudaError(c.status, "cudaMalloc(&p, n)", "Pool::Grow:12");
    });
    // The exception carries the event code in decimal, not the status, so the text is the same for
    // all cases.
    EXPECT_EQ(what, "19");
    const auto r = TakeRecords();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[0].code, 19u);
    EXPECT_EQ(r[0].message, c.name);
    EXPECT_EQ(r[0].location, "Pool::Grow:12");
  }
}

TEST_F(CudaErrorCheckTest, SuccessDoesNothingInEitherForm)
{
  // SetUp muted the console on the manager it made. With that manager gone, an event raised here
  // by mistake would meet a new one without that setting.
  IEventHandlerManager::ReleaseHandlerManager();
  testing::internal::CaptureStdout();
  EXPECT_NO_THROW(Quor::CheckCudaError(0, "cudaFree(p)", "A::B:1"));
  EXPECT_NO_THROW(Quor::CheckCudaError(Quor::CudaDriverStatus(0), "cuMemFree(p)", "A::B:2"));
  EXPECT_NO_THROW(Quor::CheckCudaError(cudaSuccessStandIn, "cudaFree(p)", "A::B:3"));
  EXPECT_NO_THROW(Quor::CheckCudaError(LayerStatus::Success, "cudaFree(p)", "A::B:4"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(CudaErrorCheckTest, EnumerationsPickTheirNameTable)
{
  EXPECT_EQ(Raise([] { Quor::CheckCudaError(cudaErrorMemoryAllocationStandIn, "s", "L:1"); }), "19");
  // No wrapper is needed here: 400 finds its driver name through the enumeration's type alone.
  EXPECT_EQ(Raise([] { Quor::CheckCudaError(CUDA_ERROR_INVALID_HANDLE_STAND_IN, "s", "L:2"); }), "19");
  EXPECT_EQ(Raise([] { Quor::CheckCudaError(LayerStatus::NoDevice, "s", "L:3"); }), "19");
  const auto r = TakeRecords();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].message, "cudaErrorMemoryAllocation");
  EXPECT_EQ(r[1].message, "CUDA_ERROR_INVALID_HANDLE");
  EXPECT_EQ(r[2].message, "cudaErrorNoDevice");
}

TEST_F(CudaErrorCheckTest, ConsoleLineCarriesTheLocationButNotTheStatement)
{
  DefaultHandler()->EnableStdOut(true);
  testing::internal::CaptureStdout();
  EXPECT_THROW(Quor::CheckCudaError(2, "cudaMemset(_pool, 0, n)", "Pool::Clear:40"), std::exception);
  const std::string out = testing::internal::GetCapturedStdout();
  // Code 19 is 0x13, padded to four digits.
  EXPECT_NE(out.find("] [-!-ERROR-!-] [CODE: 0x0013] cudaErrorMemoryAllocation @Pool::Clear:40\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("cudaMemset"), std::string::npos);
}

TEST_F(CudaErrorCheckTest, WithoutTheThrowerTheCallerGoesOn)
{
  // Callbacks are removed by level and name. With the thrower gone from level 2, a failed check
  // records its event and returns to the caller.
  DefaultHandler()->RemoveCallback(2, "__THROW_EXCEPTION__");
  EXPECT_NO_THROW(Quor::CheckCudaError(11, "cudaMemcpy(a, b, n, k)", "X::Y:9"));
  ASSERT_EQ(TakeRecords().size(), 1u);
  DefaultHandler()->SetEnabled(false);
  EXPECT_NO_THROW(Quor::CheckCudaError(11, "cudaMemcpy(a, b, n, k)", "X::Y:9"));
  EXPECT_TRUE(TakeRecords().empty());
}
