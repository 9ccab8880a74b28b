// The exported C interface of the undistortion library over its process-wide context.
//
// Exported functions never let an exception out: OpenCV and GPU failures are caught at this boundary and
// logged as errors with the function and line.
//
// The log lines and event texts in this file are the system's own and stay word for word as written, odd
// spellings and spacing included: hosts and their log readers match them.

#include "UndistortCore.h"

#include <omp.h>
#include <cstring>
#include <exception>
#include <string>

#include "TessaroLog.h"
#include "UndistortModuleContext.h"

namespace {

// Guards g_context and what it points to, and is held for a whole frame, so turn-off cannot delete
// workers in use. It is not recursive: helpers called with it held, such as processLocked and
// canProcess, must not lock it again.
std::mutex g_lock;
// Null before initialization and again after turn-off. The entry points test it under g_lock, and
// turnOff deletes the object.
UndistortModuleContext* g_context = nullptr;

std::string location(const char* function, int line)
{
  return std::string(function) + ":" + std::to_string(line);
}

// Logs the exception being handled; the log object may be null when the context is gone.
void logFailure(TessaroLogSystem* log, unsigned code, const char* function, int line) noexcept
{
  // Call this only from inside a catch block: the bare throw below rethrows the exception being
  // handled, and with none in flight it would end the process.
  if (!log) return;
  // Building the text or dispatching it can itself throw, which would terminate the process in a
  // noexcept function, so the outer try drops such a failure.
  try {
    std::string what = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    log->DispatchError(code, std::string("undistortion failed: ") + what, location(function, line));
  } catch (...) {
  }
}

// N is deduced from the destination array, so sizeof covers the whole array and not a pointer: a
// double[9] copies 72 bytes. The source must hold at least N doubles, and must not be null.
template <std::size_t N>
void copyArray(double (&destination)[N], const double* source)
{
  std::memcpy(destination, source, sizeof(destination));
}

// The destination must have room for the table's ByteSize() bytes; no size is passed in, so
// nothing here can check it. A table without a buffer gives -2 and leaves the destination
// untouched.
int copyTable(const UndistortionTable* table, void* destination)
{
  if (!table || !table->Buffer()) return -2;
  std::memcpy(destination, table->Buffer(), table->ByteSize());
  return 0;
}

// Returns 0 when the table was copied, -1 without a context, -3 for a null destination and -2 when
// the table has no buffer. The context is tested first, so a null destination without a context
// gives -1. The lock is held through the copy, which keeps an update from changing the table
// halfway.
int getTable(bool left, void* destination)
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx) return -1;
  if (!destination) return -3;
  return copyTable(left ? ctx->tableLeft.get() : ctx->tableRight.get(), destination);
}

// Needs g_lock held. No job is running then, because processLocked waits for the one it started
// before the lock is released, so the workers can go ahead of the task thread.
void deleteWorkers(UndistortModuleContext& ctx)
{
  ctx.workerLeft.reset();
  ctx.workerRight.reset();
  ctx.task.reset();
}

}  // namespace

namespace UndistortCoreInternal {

// Context() takes no lock itself: hold ContextLock() from the read of the pointer until the last
// use of it, since turnOff deletes the object. Calling an exported function of this library while
// holding it would lock the same mutex twice.
std::mutex& ContextLock() { return g_lock; }
UndistortModuleContext* Context() { return g_context; }

}  // namespace UndistortCoreInternal

namespace {

// Builds the context with its calibration copies and both mapping tables, but no workers; those
// wait for turnOn. The tables and their centres can therefore be read before the first turn-on.
void initialization(TessaroLogSystem* log, int mode, int inputWidth, int inputHeight, int outputWidth,
                    int outputHeight, const double principalX[2], const double principalY[2],
                    const double focalLength[2], const double block1[16], const double block2[16],
                    const double cameraMatrixLeft[9], const double cameraMatrixRight[9],
                    const double distortionLeft[4], const double distortionRight[4],
                    const double rectificationLeft[9], const double rectificationRight[9],
                    const double projectionLeft[12], const double projectionRight[12])
{
  std::lock_guard<std::mutex> lock(g_lock);
  if (g_context) return;  // the first caller's sizes and calibration stay

  // Set only when the caller passes no log object. It marks who must free the log: the early exits
  // here delete it, and after success ctx->ownsLog passes that duty to turnOff.
  TessaroLogSystem* ownLog = nullptr;
  UndistortModuleContext* ctx = nullptr;
  try {
    if (!log) log = ownLog = new TessaroLogSystem(nullptr);

    const double* arrays[] = {principalX,      principalY,        focalLength,        block1,
                              block2,          cameraMatrixLeft,  cameraMatrixRight,  distortionLeft,
                              distortionRight, rectificationLeft, rectificationRight, projectionLeft,
                              projectionRight};
    // All the arrays are tested before the context is created, because copyArray would read
    // through a null pointer.
    for (const double* array : arrays) {
      if (!array) {
        log->DispatchError(kUndistortCoreRefused, "initialization refused: a calibration array is missing",
                           location("UndistortCore_Initialization", __LINE__));
        // Deleting null does nothing, so a log object that came from the caller is left alone.
        delete ownLog;
        return;
      }
    }

    if (Tessaro_Log::KXIEventHandler* handler = log->GetHandler()) {
      handler->SetLevel(10);
      handler->Info(0, "initialization mode " + std::to_string(mode) + "-2", 4);
    }

    ctx = new UndistortModuleContext();
    ctx->log = log;
    ctx->ownsLog = ownLog != nullptr;
    ctx->inputWidth = inputWidth;
    ctx->inputHeight = inputHeight;
    ctx->outputWidth = outputWidth;
    ctx->outputHeight = outputHeight;
    // The calibration is copied because turnOn and updateUndistortedMatrix read it again long
    // after this call, when the caller's arrays may be gone.
    copyArray(ctx->principalX, principalX);
    copyArray(ctx->principalY, principalY);
    copyArray(ctx->focalLength, focalLength);
    copyArray(ctx->block1, block1);
    copyArray(ctx->block2, block2);
    copyArray(ctx->cameraMatrixLeft, cameraMatrixLeft);
    copyArray(ctx->cameraMatrixRight, cameraMatrixRight);
    copyArray(ctx->distortionLeft, distortionLeft);
    copyArray(ctx->distortionRight, distortionRight);
    copyArray(ctx->rectificationLeft, rectificationLeft);
    copyArray(ctx->rectificationRight, rectificationRight);
    copyArray(ctx->projectionLeft, projectionLeft);
    copyArray(ctx->projectionRight, projectionRight);

    ctx->tableLeft =
        std::make_unique<UndistortionTable>(log, inputWidth, inputHeight, outputWidth, outputHeight);
    ctx->tableLeft->CreateMappingTable(ctx->cameraMatrixLeft, ctx->distortionLeft, ctx->rectificationLeft,
                                       ctx->projectionLeft);
    ctx->tableRight =
        std::make_unique<UndistortionTable>(log, inputWidth, inputHeight, outputWidth, outputHeight);
    ctx->tableRight->CreateMappingTable(ctx->cameraMatrixRight, ctx->distortionRight, ctx->rectificationRight,
                                        ctx->projectionRight);
    ctx->tableBufferLeft = ctx->tableLeft->Buffer();
    ctx->tableBufferRight = ctx->tableRight->Buffer();

    g_context = ctx;
    log->DispatchInfo(0, "initialization mode end" + std::to_string(mode) + "-2", Tessaro_Log::KXLogLevel_6);
  } catch (...) {
    // Nothing half-built stays behind: the library remains without context.
    logFailure(log, kUndistortCoreFailure, "UndistortCore_Initialization", __LINE__);
    // Null when the failure came before the context was created. The tables go first, while the
    // log object they were given still exists, in the same order as in turnOff.
    if (ctx) {
      ctx->tableLeft.reset();
      ctx->tableRight.reset();
      delete ctx;
    }
    delete ownLog;
  }
}

// Returns 0 on each path, so the result does not tell a caller whether workers exist. A failure
// while building them is seen in the log.
int turnOn()
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx) return 0;
  try {
    ctx->log->DispatchInfo(0, "TurnOn", Tessaro_Log::KXLogLevel_4);
    // Every client shares the one pair of workers: a second turn-on keeps them.
    if (!ctx->workerLeft || !ctx->workerRight) {
      // Drops a worker that might be there without its partner, so that the pair and the task
      // thread are always rebuilt together.
      deleteWorkers(*ctx);
      ctx->workerLeft = std::make_unique<DefishApp>(
          ctx->log, ctx->inputWidth, ctx->inputHeight, ctx->outputWidth, ctx->outputHeight,
          ctx->cameraMatrixLeft, ctx->distortionLeft, ctx->rectificationLeft, ctx->projectionLeft);
      ctx->workerRight = std::make_unique<DefishApp>(
          ctx->log, ctx->inputWidth, ctx->inputHeight, ctx->outputWidth, ctx->outputHeight,
          ctx->cameraMatrixRight, ctx->distortionRight, ctx->rectificationRight, ctx->projectionRight);
      ctx->task = std::make_unique<TaskThread>();
    }
    ctx->log->DispatchInfo(0, "TurnOn end", Tessaro_Log::KXLogLevel_6);
  } catch (...) {
    logFailure(ctx->log, kUndistortCoreFailure, "UndistortCore_TurnOn", __LINE__);
    // Leaves neither worker nor task behind, so canProcess refuses frames and the next turn-on
    // starts afresh instead of keeping half a pair.
    deleteWorkers(*ctx);
  }
  return 0;
}

// With the library lock held and a context that has its workers.
void processLocked(UndistortModuleContext* ctx, const unsigned char* leftInput,
                   const unsigned char* rightInput, unsigned char** leftOutput, unsigned char** rightOutput)
{
  // On CPU threads the two cameras share the caller's thread budget rather than each taking all of it.
  const int budget = omp_get_max_threads();
  // The right camera gets the rounded-down half and the left the rest: a budget of 8 gives 4 and
  // 4, and 7 gives 3 right and 4 left. With a budget of 1 both get 1, since a share of 0 would
  // mean no limit of its own in the remap.
  const int rightThreads = budget / 2 > 0 ? budget / 2 : 1;
  const int leftThreads = budget - rightThreads > 0 ? budget - rightThreads : 1;

  DefishApp* right = ctx->workerRight.get();
  unsigned char* rightBuffer = *rightOutput;
  bool started = false;
  try {
    // The job captures the worker and the two buffer pointers by value, but the pixels stay the
    // caller's, so this function must not return while the job is running.
    ctx->task->Start([right, rightInput, rightBuffer, rightThreads] {
      right->UndistortFrame(rightInput, rightBuffer, rightThreads);
    });
    // Set only after Start has returned, so the wait below is skipped when no job was handed over.
    started = true;
    ctx->workerLeft->UndistortFrame(leftInput, *leftOutput, leftThreads);
  } catch (...) {
    logFailure(ctx->log, kUndistortCoreFailure, "UndistortCore_Process", __LINE__);
  }
  // The right buffer is complete only once the task has ended, whatever happened to the left one.
  if (started) {
    // Wait returns the job's exception instead of throwing it. It is rethrown here because
    // logFailure reads its text from the exception being handled, and the separate code tells a
    // right-camera failure from a left one.
    if (std::exception_ptr error = ctx->task->Wait()) {
      try {
        std::rethrow_exception(error);
      } catch (...) {
        logFailure(ctx->log, kUndistortCoreTaskFailure, "UndistortCore_Process", __LINE__);
      }
    }
  }
}

// Accepts null, and needs g_lock held so that the answer still holds when processing begins. It is
// false between initialization and the first turn-on, when the workers do not exist yet.
bool canProcess(const UndistortModuleContext* ctx)
{
  return ctx && !ctx->busy.load() && ctx->workerLeft && ctx->workerRight && ctx->task;
}

// Takes no sizes, so the buffers must fit the sizes given at initialization. When a pointer is
// missing or the workers are not ready, it returns silently and the output buffers keep their old
// contents.
void process(const unsigned char* leftInput, const unsigned char* rightInput, unsigned char** leftOutput,
             unsigned char** rightOutput)
{
  if (!leftInput || !rightInput || !leftOutput || !rightOutput || !*leftOutput || !*rightOutput) return;
  std::lock_guard<std::mutex> lock(g_lock);
  if (canProcess(g_context)) processLocked(g_context, leftInput, rightInput, leftOutput, rightOutput);
}

int processChecked(const unsigned char* leftInput, const unsigned char* rightInput, int inputWidth,
                   int inputHeight, unsigned char** leftOutput, unsigned char** rightOutput, int outputWidth,
                   int outputHeight)
{
  if (!leftInput || !rightInput || !leftOutput || !rightOutput || !*leftOutput || !*rightOutput)
    return kUndistortNotProcessed;
  // Checked under the lock that the processing holds: no other client can swap the context in between.
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!canProcess(ctx)) return kUndistortNotProcessed;
  // All four sizes must match exactly, and the test comes before any pixel is touched: a client
  // with 640 x 480 input against a context set up for 1280 x 720 gets kUndistortSizeMismatch and
  // unchanged outputs.
  if (ctx->inputWidth != inputWidth || ctx->inputHeight != inputHeight || ctx->outputWidth != outputWidth ||
      ctx->outputHeight != outputHeight)
    return kUndistortSizeMismatch;
  processLocked(ctx, leftInput, rightInput, leftOutput, rightOutput);
  return kUndistortDone;
}

void getRGBFrameSize(int* width, int* height)
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx) return;
  // Either pointer may be null when the caller wants only one value. Without a context neither is
  // written, so callers should set their variables beforehand.
  if (width) *width = ctx->outputWidth;
  if (height) *height = ctx->outputHeight;
}

void getUndistortedCenter(double* leftX, double* leftY, double* rightX, double* rightY)
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx) return;
  // The tables need no null test: initialization sets g_context only after building both, and
  // turnOff clears it under the same lock that it frees them under.
  if (leftX) *leftX = ctx->tableLeft->CenterX();
  if (leftY) *leftY = ctx->tableLeft->CenterY();
  if (rightX) *rightX = ctx->tableRight->CenterX();
  if (rightY) *rightY = ctx->tableRight->CenterY();
}

// Applies one new rotation per camera to both the tables and the workers, so that the exported
// maps describe what the frames go through. It needs a turn-on first, and returns 0 whether or not
// it did anything.
int updateUndistortedMatrix(const double rotationLeft[9], const double rotationRight[9])
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx || !ctx->workerLeft || !ctx->workerRight || !rotationLeft || !rotationRight) return 0;
  const double* left = rotationLeft;
  const double* right = rotationRight;
  ctx->busy.store(true);
  try {
    ctx->tableLeft->UpdateMappingTable(ctx->cameraMatrixLeft, ctx->distortionLeft, ctx->rectificationLeft,
                                       ctx->projectionLeft, left, ctx->tableLeft->Buffer());
    ctx->tableRight->UpdateMappingTable(ctx->cameraMatrixRight, ctx->distortionRight, ctx->rectificationRight,
                                        ctx->projectionRight, right, ctx->tableRight->Buffer());
    ctx->workerLeft->LoadUndistortionParameters(ctx->cameraMatrixLeft, ctx->distortionLeft,
                                                ctx->rectificationLeft, ctx->projectionLeft, left);
    ctx->workerRight->LoadUndistortionParameters(ctx->cameraMatrixRight, ctx->distortionRight,
                                                 ctx->rectificationRight, ctx->projectionRight, right);
  } catch (...) {
    logFailure(ctx->log, kUndistortCoreFailure, "UndistortCore_UpdateUndistortedMatrix", __LINE__);
  }
  // Reached after a failure too, because the catch above falls through. If the flag stayed set,
  // canProcess would refuse every later frame.
  ctx->busy.store(false);
  return 0;
}

// Ends the context for every client at once, as there is no count of turn-ons. Processing again
// takes a new initialization and then a turn-on.
int turnOff()
{
  std::lock_guard<std::mutex> lock(g_lock);
  UndistortModuleContext* ctx = g_context;
  if (!ctx) return 0;
  TessaroLogSystem* log = ctx->log;
  try {
    log->DispatchInfo(0, "TurnOff", Tessaro_Log::KXLogLevel_4);
    // The task thread is joined before the workers go, because its jobs hold a plain pointer to
    // the right one.
    ctx->task.reset();
    ctx->workerLeft.reset();
    ctx->workerRight.reset();
    log->DispatchInfo(0, "TurnOff end", Tessaro_Log::KXLogLevel_6);
  } catch (...) {
    logFailure(log, kUndistortCoreFailure, "UndistortCore_TurnOff", __LINE__);
  }
  // The tables log through the log object as they go, so it is freed after them.
  ctx->tableLeft.reset();
  ctx->tableRight.reset();
  // A log object passed in by the host stays the host's; only the one created by initialization is
  // freed here.
  if (ctx->ownsLog) delete log;
  delete ctx;
  g_context = nullptr;
  return 0;
}

}  // namespace

extern "C" {

// The exported functions hand their work to the functions above and keep every exception inside.

void UndistortCore_Initialization(TessaroLogSystem* log, int mode, int inputWidth, int inputHeight,
                                  int outputWidth, int outputHeight, const double principalX[2],
                                  const double principalY[2], const double focalLength[2],
                                  const double block1[16], const double block2[16],
                                  const double cameraMatrixLeft[9], const double cameraMatrixRight[9],
                                  const double distortionLeft[4], const double distortionRight[4],
                                  const double rectificationLeft[9], const double rectificationRight[9],
                                  const double projectionLeft[12], const double projectionRight[12])
{
  // initialization handles its own failures once it is past the lock, so this catch is for what is
  // thrown before that, such as a mutex that cannot be locked.
  try {
    initialization(log, mode, inputWidth, inputHeight, outputWidth, outputHeight, principalX, principalY,
                   focalLength, block1, block2, cameraMatrixLeft, cameraMatrixRight, distortionLeft,
                   distortionRight, rectificationLeft, rectificationRight, projectionLeft, projectionRight);
  } catch (...) {
    // This is the caller's own pointer, so when it is null the failure goes unlogged.
    logFailure(log, kUndistortCoreFailure, __func__, __LINE__);
  }
}

int UndistortCore_TurnOn()
{
  try {
    return turnOn();
  } catch (...) {
    return 0;
  }
}

void UndistortCore_Process(const unsigned char* leftInput, const unsigned char* rightInput,
                           unsigned char** leftOutput, unsigned char** rightOutput)
{
  try {
    process(leftInput, rightInput, leftOutput, rightOutput);
  } catch (...) {
  }
}

int UndistortCore_ProcessChecked(const unsigned char* leftInput, const unsigned char* rightInput,
                                 int inputWidth, int inputHeight, unsigned char** leftOutput,
                                 unsigned char** rightOutput, int outputWidth, int outputHeight)
{
  try {
    return processChecked(leftInput, rightInput, inputWidth, inputHeight, leftOutput, rightOutput,
                          outputWidth, outputHeight);
  } catch (...) {
    // Failures of the undistortion itself are caught and logged in processLocked and do not arrive
    // here.
    return kUndistortNotProcessed;
  }
}

void UndistortCore_GetRGBFrameSize(int* width, int* height)
{
  try {
    getRGBFrameSize(width, height);
  } catch (...) {
  }
}

int UndistortCore_GetUndistortedMapLeft(void* destination)
{
  try {
    return getTable(true, destination);
  } catch (...) {
    // The same value as for a missing context, so a caller cannot tell the two apart.
    return -1;
  }
}

int UndistortCore_GetUndistortedMapRight(void* destination)
{
  try {
    return getTable(false, destination);
  } catch (...) {
    return -1;
  }
}

void UndistortCore_GetUndistortedCenter(double* leftX, double* leftY, double* rightX, double* rightY)
{
  try {
    getUndistortedCenter(leftX, leftY, rightX, rightY);
  } catch (...) {
  }
}

int UndistortCore_UpdateUndistortedMatrix(const double rotationLeft[9], const double rotationRight[9])
{
  try {
    return updateUndistortedMatrix(rotationLeft, rotationRight);
  } catch (...) {
    return 0;
  }
}

int UndistortCore_TurnOff()
{
  try {
    return turnOff();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
