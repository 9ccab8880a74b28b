// The exported QuorKX_* functions, driven as a host drives them, over modules of the tests' own that the
// test binary hands to the interface through its test-only module hook.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "FreshProcess.h"
#include "ModuleFactory.h"
#include "QuorKX_API.h"
#include "TessaroLog.h"
#include "TestModules.h"
#include "quorkx/OnFlyHook.h"

#ifdef QUORKX_TEST_WITH_CAMERA
#include "TestRecording.h"
#endif

using testmodules::TestModule;
using testmodules::waitFor;

namespace {

// One parameter call as the module saw it.
struct ParamCall {
  // The defaults are what a getter records, so a test can write the expected call as {"GetBool",
  // 3} and have it equal a recorded one with number 0, a null pointer and no text.
  ParamCall(std::string kind_, int id_, double number_ = 0.0, const void* pointer_ = nullptr,
            std::string text_ = {})
      : kind(std::move(kind_)), id(id_), number(number_), pointer(pointer_), text(std::move(text_))
  {
  }
  std::string kind;
  int id;
  double number;
  const void* pointer;
  std::string text;
  // Numbers are compared exactly and pointers by address, so a match shows that a value came
  // through unchanged. Floats are widened to double first: 0.25f equals 0.25, but 0.1f would not
  // equal 0.1, so expected float values must be exact in binary.
  bool operator==(const ParamCall& o) const
  {
    return kind == o.kind && id == o.id && number == o.number && pointer == o.pointer && text == o.text;
  }
};

// Lets gtest print a recorded call in readable form when a comparison fails, instead of the bytes
// of the object.
std::ostream& operator<<(std::ostream& os, const ParamCall& c)
{
  return os << c.kind << "(" << c.id << ", " << c.number << ", " << c.pointer << ", \"" << c.text << "\")";
}

// What a module left behind when the interface destroyed it.
struct DestroyedModule {
  int id;
  int type;
  // Stays 0 for a module that was never started, and is 1 for one whose thread ran and ended
  // before the destructor.
  int threadEnds;
};

constexpr int kRefusedParamsFrom = 500;  // the test module refuses ids from here on with 1013
constexpr int kStructParam = 42;         // its struct parameter: six ints

// Indexed directly by the module type, hence the empty entry 0. The hook refuses types outside 1
// to 7 before it constructs a module, which keeps the index in range.
const char* const kTypeNames[] = {"",          "TestSeeThrough",     "TestCamera",         "TestUndistortion",
                                  "TestDepth", "TestReconstruction", "TestHumanDetection", "TestAIVision"};

// A module of the framework's test kind that also records every parameter, render event and the
// context it was constructed with, and can publish a frame of its own from its thread for each input.
class InterfaceTestModule : public TestModule {
public:
  explicit InterfaceTestModule(const quorkx::ModuleCreateContext& ctx)
      : TestModule(kTypeNames[ctx.type]), m_ctx(ctx)
  {
  }
  // Defined further down, because it writes to g_destroyed, which is declared after this class.
  ~InterfaceTestModule() override;

  // Counts the attempts and answers what the test put into m_initialAnswer, so one module can fail
  // its first start and succeed in the next.
  int initial() override
  {
    ++m_initialCalls;
    return m_initialAnswer;
  }

  // The getters derive their value from the id, so a test sees that both the id and the written
  // value went through: int id 4 writes 40, float id 5 writes 5.5 and double id 6 writes 6.25.
  int GetParameterBool(int id, bool* out) override
  {
    return answerGet("GetBool", id, [&] { *out = true; });
  }
  int GetParameterInt(int id, int* out) override
  {
    return answerGet("GetInt", id, [&] { *out = id * 10; });
  }
  int GetParameterFloat(int id, float* out) override
  {
    return answerGet("GetFloat", id, [&] { *out = static_cast<float>(id) + 0.5f; });
  }
  int GetParameterDouble(int id, double* out) override
  {
    return answerGet("GetDouble", id, [&] { *out = id + 0.25; });
  }
  int GetParameterString(int id, void*) override
  {
    // The call is recorded before it is refused, which lets a test tell a refusal by the module
    // from one by the interface. The destination is left untouched.
    record({"GetString", id});
    return 1003;  // no module answers a string
  }
  // The destination has two meanings. For kStructParam it is the start of a host block and six
  // ints are copied over it; for other ids it is room for one pointer. Passing id 42 with a single
  // pointer as destination would write past its end.
  int GetParameterNativePtr(int id, void** out) override
  {
    return answerGet("GetNativePtr", id, [&] {
      if (id == kStructParam) {
        const int values[6] = {1, 2, 3, 4, 5, 6};
        std::memcpy(out, values, sizeof values);
      } else {
        *out = this;
      }
    });
  }
  int GetParameterFloatArray(int id, void* out) override
  {
    return answerGet("GetFloatArray", id, [&] {
      auto* values = static_cast<float*>(out);
      // Writes three floats, so the host array needs room for three: id 9 gives 9, 10 and 11.
      for (int i = 0; i < 3; ++i) values[i] = static_cast<float>(id + i);
    });
  }
  int SetParameterBool(int id, bool value) override { return answerSet({"SetBool", id, value ? 1.0 : 0.0}); }
  int SetParameterInt(int id, int value) override
  {
    return answerSet({"SetInt", id, static_cast<double>(value)});
  }
  int SetParameterFloat(int id, float value) override { return answerSet({"SetFloat", id, value}); }
  int SetParameterDouble(int id, double value) override { return answerSet({"SetDouble", id, value}); }
  int SetParameterString(int id, const char* value) override
  {
    // The text is copied into a std::string, which must not be built from null. This relies on the
    // interface refusing a null string before the module is asked.
    return answerSet({"SetString", id, 0, nullptr, value});
  }
  int SetParameterNativePtr(int id, void* value) override
  {
    ParamCall call{"SetNativePtr", id, 0, value};
    // The block belongs to the host, so its content is read during the call. The first and last of
    // the six ints are kept as text: {7, 0, 0, 0, 0, 9} becomes "7,9". A null pointer is a legal
    // value here and is recorded without being read.
    if (id == kStructParam && value) {
      const int* values = static_cast<const int*>(value);
      call.text = std::to_string(values[0]) + "," + std::to_string(values[5]);
    }
    return answerSet(call);
  }
  int SetParameterFloatArray(int id, const float* values) override
  {
    // The sum stands for the content, 1.5 + 2.5 + 3.0 = 7.0, and the address is kept as well,
    // which shows that the module was handed the host's own array.
    return answerSet({"SetFloatArray", id, values[0] + values[1] + values[2], values});
  }
  int SetParameterDoubleArray(int id, const double* values) override
  {
    // Records the first element and the address. The camera test reads further elements through
    // that address after the start, so it depends on the pushed arrays staying alive after this
    // call.
    return answerSet({"SetDoubleArray", id, values[0], values});
  }

  void renderEvent(int eventId) override { m_renderEvents.push_back(eventId); }

  // The base class handles the frame first, then a frame with the last sequence number is
  // published if the test asked for it. That second publish happens on this module's own thread,
  // which is how a test gets a callback to run there.
  void onFrame(FrameHandle handle) override
  {
    TestModule::onFrame(handle);
    if (m_republish) publishPatterned(m_lastSequence.load());
  }

  // Runs inside the delivery of a command, so a command sent from it to the same module meets a
  // delivery in progress. What a test captures by reference must live until the last command has
  // been delivered.
  std::function<void(const Command&)> m_onCommand;

  // A copy, so that tests can still look at the context after the creating call has returned.
  const quorkx::ModuleCreateContext m_ctx;
  int m_initialAnswer = 0;
  int m_initialCalls = 0;
  // Atomic because a test sets it when the module's thread is already running and reading it.
  std::atomic<bool> m_republish{false};
  std::vector<ParamCall> m_params;
  std::vector<int> m_renderEvents;

protected:
  void onCommandLocked(const Command& command) override
  {
    // Calling an empty std::function throws, and most tests leave the handler unset.
    if (m_onCommand) m_onCommand(command);
  }

private:
  void record(const ParamCall& call) { m_params.push_back(call); }
  // The common path of the getters that can succeed. The call is recorded first, so a refused one
  // is seen too; then ids from 500 on answer 1013 without running the writer. Id 601 is therefore
  // recorded but leaves the host's variable as it was.
  template <class Write>
  int answerGet(const char* kind, int id, Write&& write)
  {
    record({kind, id});
    if (id >= kRefusedParamsFrom) return 1013;
    write();
    return 0;
  }
  // Records the call whatever the answer is: id 499 would answer 0 and id 500 answers 1013, and
  // both appear in m_params.
  int answerSet(const ParamCall& call)
  {
    record(call);
    return call.id >= kRefusedParamsFrom ? 1013 : 0;
  }
};

// What the hook made and what the interface destroyed, in order.
std::vector<InterfaceTestModule*> g_created;
// Holds copies of the facts, not pointers, since the modules are gone by the time a test reads it.
std::vector<DestroyedModule> g_destroyed;
// While false, the hook below answers null and creation goes on to the module classes of the
// build.
std::atomic<bool> g_hookEnabled{true};

InterfaceTestModule::~InterfaceTestModule()
{
  // A derived destructor runs before that of its base, so the base members read here are still
  // alive. The thread count is taken at this moment, so a thread that ended only later would not
  // be counted.
  g_destroyed.push_back({m_id, m_moduleType, m_threadEnds.load()});
}

}  // namespace

// Defines the symbol that the interface refers to weakly. C linkage and default visibility are
// both needed for that reference to find it from another library; without them the interface would
// see no hook.
extern "C" __attribute__((visibility("default"))) Observer* QuorKX_TestOnly_CreateModule(
    const quorkx::ModuleCreateContext* ctx)
{
  // The type is checked here because the constructor indexes kTypeNames with it. A null answer
  // sends the interface on to its own switch.
  if (!g_hookEnabled.load() || !ctx || ctx->type < 1 || ctx->type > 7) return nullptr;
  auto* module = new InterfaceTestModule(*ctx);
  // The list does not own the module; the interface destroys it in QuorKX_Stop. After a stop the
  // entries dangle until the list is cleared.
  g_created.push_back(module);
  return module;
}

namespace {

// Tests also call this for its side effect: it drops the lines captured so far, so that the next
// look sees just what the call under test logged.
std::vector<std::string> takeLines() { return Tessaro_Log::TakeCapturedLines(); }

// A match anywhere in a line is enough, so the expected text may be a fragment. "INFO 10102" alone
// matches the line of any event with that code, which the graphics device test uses to show that
// none was raised.
bool hasLine(const std::vector<std::string>& lines, const std::string& text)
{
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string joined(const std::vector<std::string>& lines)
{
  // A line feed follows each line, the last one included. Tests use it to pin the end of an event:
  // "MODE2\n" does not match a line that goes on after the 2.
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// Creates a module of the type and answers its id (-1 and a test failure when refused).
int create(int type)
{
  int id = -1;
  const int result = QuorKX_CreateModule(type, &id);
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and does not compile in
  // a function that returns int.
  EXPECT_EQ(result, 0) << "type " << type;
  return result == 0 ? id : -1;
}

int createAndStart(int type)
{
  const int id = create(type);
  // After a refused creation the id is -1, so this start fails as well and the test reports both.
  EXPECT_EQ(QuorKX_StartModule(id), 0);
  return id;
}

// Takes the first entry with the id. Ids begin again at 0 after QuorKX_Stop, so a test that goes
// on after a stop must clear g_created first; otherwise this would read destroyed modules and
// could return an old one.
InterfaceTestModule* module(int id)
{
  for (InterfaceTestModule* m : g_created) {
    if (m->m_id == id) return m;
  }
  ADD_FAILURE() << "no test module with id " << id;
  return nullptr;
}

// An initialised interface with the test modules available; every test ends with QuorKX_Stop.
class InterfaceTest : public ::testing::Test {
protected:
  // Capture is switched on before the initialisation and its lines are dropped afterwards, so a
  // test starts with an empty capture and sees just its own events. The hook is switched on again
  // in case the test before left it off.
  void SetUp() override
  {
    Tessaro_Log::SetMemoryCapture(true);
    g_hookEnabled.store(true);
    ASSERT_EQ(QuorKX_Initial(), 0);
    takeLines();
  }
  void TearDown() override
  {
    // The stop comes before the lists are cleared, because the module destructors it runs still
    // add to g_destroyed. A test that has already stopped the interface is fine here, since a
    // repeated stop answers 0 too.
    EXPECT_EQ(QuorKX_Stop(), 0);
    g_created.clear();
    g_destroyed.clear();
    // The device, the log switch and the level outlast a test. The type must be 2 here: with
    // another type nothing is stored, and the interface would keep the address of a local variable
    // of the finished test for the next modules it creates.
    UnitySetGraphicsDevice(nullptr, 2, 0);
    QuorKX_EnableLog(true);
    QuorKX_SetLogLevel(5);
    Tessaro_Log::SetMemoryCapture(false);
  }
};

// ---------------------------------------------------------------------------------------------------
// Before initialisation (in a fresh process, since initialisation lasts for the process)

int checkBeforeInitial()
{
  // This runs in a child process, so its own checks count mismatches and print them to stderr; the
  // caller turns the count into the exit code.
  int mismatches = 0;
  auto expect = [&](const char* what, int got, int want) {
    if (got != want) {
      std::fprintf(stderr, "%s answered %d, expected %d\n", what, got, want);
      ++mismatches;
    }
  };
  Tessaro_Log::SetMemoryCapture(true);
  int id = 123;
  bool b = false;
  int i = 0;
  float f = 0;
  double d = 0;
  void* p = nullptr;
  float fa[3] = {0, 0, 0};
  double camera[18] = {};
  int32_t size = 4;
  DataElementRequest request{&i, 0, &size};
  expect("CreateModule", QuorKX_CreateModule(4, &id), -2);
  // 123 is a value that a creation would not give here, so it shows that the refused call did not
  // write to the id.
  expect("id untouched", id, 123);
  expect("StartModule", QuorKX_StartModule(0), -2);
  expect("ModuleLink", QuorKX_ModuleLink(0, 2, 0), -2);
  expect("ChangeModuleLinkStatus", QuorKX_ChangeModuleLinkStatus(0, 2, -1), -2);
  expect("Stop", QuorKX_Stop(), -2);
  expect("EnableLog", QuorKX_EnableLog(true), -2);
  expect("SetLogLevel", QuorKX_SetLogLevel(10), -2);
  expect("GetParameterBool", QuorKX_GetParameterBool(0, 1, &b), -2);
  expect("GetParameterInt", QuorKX_GetParameterInt(0, 1, &i), -2);
  expect("GetParameterFloat", QuorKX_GetParameterFloat(0, 1, &f), -2);
  expect("GetParameterDouble", QuorKX_GetParameterDouble(0, 1, &d), -2);
  expect("GetParameterString", QuorKX_GetParameterString(0, 1, &p), -2);
  expect("GetParameterNativePtr", QuorKX_GetParameterNativePtr(0, 1, &p), -2);
  expect("GetParameterStruct", QuorKX_GetParameterStruct(0, 1, &p), -2);
  expect("GetParameterFloatArray", QuorKX_GetParameterFloatArray(0, 1, fa), -2);
  expect("SetParameterBool", QuorKX_SetParameterBool(0, 1, true), -2);
  expect("SetParameterInt", QuorKX_SetParameterInt(0, 1, 1), -2);
  expect("SetParameterFloat", QuorKX_SetParameterFloat(0, 1, 1.f), -2);
  expect("SetParameterDouble", QuorKX_SetParameterDouble(0, 1, 1.0), -2);
  expect("SetParameterString", QuorKX_SetParameterString(0, 1, "x"), -2);
  expect("SetParameterNativePtr", QuorKX_SetParameterNativePtr(0, 1, &i), -2);
  expect("SetParameterStruct", QuorKX_SetParameterStruct(0, 1, &i), -2);
  expect("SetParameterFloatArray", QuorKX_SetParameterFloatArray(0, 1, fa), -2);
  expect("SetCommandBool", QuorKX_SetCommandBool(0, 1, true), -2);
  expect("SetCommandInt", QuorKX_SetCommandInt(0, 1, 1), -2);
  expect("SetCommandFloat", QuorKX_SetCommandFloat(0, 1, 1.f), -2);
  expect("SetCommandString", QuorKX_SetCommandString(0, 1, "x"), -2);
  expect("SetCommandFloat3", QuorKX_SetCommandFloat3(0, 1, 1.f, 2.f, 3.f), -2);
  // The function's address serves just as a pointer that is not null. The refusal for the missing
  // initialisation must come first, and the callback is not called.
  expect("RegisterCallback", QuorKX_RegisterCallback(0, 1001, reinterpret_cast<void*>(&checkBeforeInitial)),
         -2);
  expect("UnregisterCallback",
         QuorKX_UnregisterCallback(0, 1001, reinterpret_cast<void*>(&checkBeforeInitial)), -2);
  expect("GetMultiDataSize", QuorKX_GetMultiDataSize(0, &request, 1), -2);
  expect("GetMultiData", QuorKX_GetMultiData(0, &request, 1), -2);
  expect("GetPointer", QuorKX_GetPointer(0, 0, &p), -2);
  expect("GetCameraParams", QuorKX_GetCameraParams(camera), -2);
  // The version is the one answer in this list that is the same before and after initialisation.
  if (std::strcmp(QuorKX_GetVersion(), "0.8.0.2") != 0) {
    std::fprintf(stderr, "version %s\n", QuorKX_GetVersion());
    ++mismatches;
  }

  // The host engine's calls need no initialisation: the device is kept, without an event (no log yet).
  static int device = 0;
  // Type 2 is the one whose device is stored; type 4 is refused in the graphics device test. The
  // variable is static, so the address the interface keeps stays valid after this function
  // returns.
  UnitySetGraphicsDevice(&device, 2, 0);
  UnityRenderEvent(0);
  UnityRenderEvent(-1);
  const std::vector<std::string> lines = takeLines();
  expect("lines logged before initialisation", static_cast<int>(lines.size()), 0);

  // ... and reaches the modules that take one, at their creation.
  expect("Initial", QuorKX_Initial(), 0);
  const int undistortion = create(ModuleType_Undistortion);
  const int depth = create(ModuleType_Depth);
  for (InterfaceTestModule* m : g_created) {
    // Both modules are created after the device was set. The undistortion type has a device text
    // in the factory's table and gets the device; the depth type has none, so its pointer must
    // still be null.
    const void* want = m->m_id == undistortion ? &device : nullptr;
    if (m->m_graphicsDevice.load() != want) {
      std::fprintf(stderr, "module %d has device %p, expected %p\n", m->m_id, m->m_graphicsDevice.load(),
                   want);
      ++mismatches;
    }
  }
  // The undistortion module took position 0 and its command module 1, so the second module gets 2.
  expect("depth id", depth, 2);
  expect("Stop", QuorKX_Stop(), 0);
  return mismatches;
}

TEST(InterfaceBeforeInitialTest, EveryCallAnswersNotInitialisedAndTheDeviceIsKept)
{
  // The threadsafe style starts the test binary again for the child. A plain fork would inherit an
  // interface that an earlier test has already initialised, and the -2 answers could no longer be
  // seen.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(checkBeforeInitial() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------------------------------
// Initialisation

TEST_F(InterfaceTest, InitialWritesTheSystemReportToTessaroLog)
{
  // Opened at its end, so tellg gives the current size. Earlier initialisations may have written
  // to the same file, and the search below must start behind their reports; with no file yet the
  // offset is 0.
  std::ifstream before("Tessaro.log", std::ios::binary | std::ios::ate);
  const std::streamoff offset = before ? static_cast<std::streamoff>(before.tellg()) : 0;
  before.close();

  ASSERT_EQ(QuorKX_Initial(), 0);  // a second initialisation writes the report again

  std::ifstream file("Tessaro.log", std::ios::binary);
  ASSERT_TRUE(file) << "no Tessaro.log in the working folder";
  file.seekg(offset);
  std::stringstream content;
  content << file.rdbuf();
  const std::string text = content.str();

  for (const char* expected : {"QuorKX_Initial() success", "Tessaro Version 0.8.0.2"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << " missing from\n" << text;
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(text, match, std::regex("OS : ([^\\n]+)")));
  EXPECT_FALSE(match[1].str().empty());
  // The pattern asks for six decimals and a line feed right after them, so it checks the number
  // format along with the presence of the line. The captured text is then converted for the range
  // checks.
  ASSERT_TRUE(std::regex_search(text, match, std::regex("CPU GetMemory Total : ([0-9]+\\.[0-9]{6})\\n")));
  const double total = std::stod(match[1].str());
  ASSERT_TRUE(std::regex_search(text, match, std::regex("CPU GetMemory InUse : ([0-9]+\\.[0-9]{6})\\n")));
  const double inUse = std::stod(match[1].str());
  EXPECT_GT(total, 0.0);
  EXPECT_GT(inUse, 0.0);
  EXPECT_LE(inUse, total);

  // Either the figures of an NVIDIA card or the error that the card is of another vendor (this machine);
  // the interface is initialised in both cases.
  const bool nvidia = text.find("GPU : ") != std::string::npos;
  const bool otherVendor = std::regex_search(
      text, std::regex("ERROR 10000 QuorKX_Initial\\(\\) failed: not supports current graphic "
                       "card\\. \\(at QuorKX_Initial:[0-9]+\\)"));
  // With two bools, EXPECT_NE demands that exactly one is true: a report with both the card
  // figures and the error fails, and so does one with neither.
  EXPECT_NE(nvidia, otherVendor) << text;
  if (nvidia) {
    for (const char* expected : {"GPU driver : ", "GPU memory usage : ", "GPU memory loading: "}) {
      EXPECT_NE(text.find(expected), std::string::npos) << expected;
    }
  }
  int id = -1;
  // A creation shows that the interface works whichever of the two reports was written. Id 0 also
  // shows that initialising twice left nothing in the registry.
  EXPECT_EQ(QuorKX_CreateModule(ModuleType_Depth, &id), 0);
  EXPECT_EQ(id, 0);
}

TEST_F(InterfaceTest, LogSwitchesReachTheInterfaceLog)
{
  int id = 0;
  // The start and end traces have level 10, so they appear only once the level is raised that far.
  // In "CM_MT4_MID0" the 4 is the module type and the 0 the new id.
  ASSERT_EQ(QuorKX_SetLogLevel(10), 0);
  ASSERT_EQ(QuorKX_CreateModule(ModuleType_Depth, &id), 0);
  std::vector<std::string> lines = takeLines();
  EXPECT_TRUE(hasLine(lines, "[Default] INFO 0 QuorKX_CreateModule() start")) << joined(lines);
  EXPECT_TRUE(hasLine(lines, "[Default] INFO 0 CM_MT4_MID0_00000"));
  EXPECT_TRUE(hasLine(lines, "[Default] INFO 0 QuorKX_CreateModule() end"));

  // A message passes when its level is not above the one set: at 5, the trace of level 10 is
  // dropped and the result line of level 4 still comes through.
  ASSERT_EQ(QuorKX_SetLogLevel(5), 0);
  ASSERT_EQ(QuorKX_StartModule(id), 0);
  lines = takeLines();
  EXPECT_FALSE(hasLine(lines, "QuorKX_StartModule() start"));  // level 10, filtered
  EXPECT_TRUE(hasLine(lines, "[Default] INFO 0 SM0_00000"));   // level 4 results pass

  ASSERT_EQ(QuorKX_EnableLog(false), 0);
  // Id 1 is the command module's position, so both starts are refused with 1011. The answers are
  // equal and just the log switch differs, which ties the missing line to the switch.
  EXPECT_EQ(QuorKX_StartModule(1), 1011);
  EXPECT_FALSE(hasLine(takeLines(), "SM1_10008UNKONW_MODULE"));
  ASSERT_EQ(QuorKX_EnableLog(true), 0);
  EXPECT_EQ(QuorKX_StartModule(1), 1011);
  EXPECT_TRUE(hasLine(takeLines(), "[Default] INFO 10008 SM1_10008UNKONW_MODULE"));
}

// ---------------------------------------------------------------------------------------------------
// Registry

TEST_F(InterfaceTest, ModulesAreFollowedByTheirCommandModules)
{
  // A creation fills two registry positions, the module and the command module behind it, so ids
  // go up by two: 0, 2, 4.
  EXPECT_EQ(create(ModuleType_Depth), 0);
  EXPECT_EQ(create(ModuleType_AIVision), 2);
  EXPECT_EQ(create(ModuleType_Depth), 4);
  ASSERT_EQ(g_created.size(), 3u);
  for (InterfaceTestModule* m : g_created) {
    EXPECT_EQ(m->m_commandModuleId, m->m_id + 1);
    EXPECT_EQ(m->m_registered, 1);
    EXPECT_EQ(m->m_started, 0);
    // Commands reach the module through the command module that follows it.
    EXPECT_EQ(QuorKX_SetCommandInt(m->m_id, 9, m->m_id), 0);
    // The value sent is the module's own id, so a command delivered to the wrong module would show
    // a wrong number here.
    EXPECT_EQ(m->lastCommand().intValue, m->m_id);
  }
  EXPECT_EQ(g_created[1]->m_moduleType, ModuleType_AIVision);
  // The command modules' positions, and any position past the end, name no module.
  for (int id : {1, 3, 5, 6, -1}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(QuorKX_StartModule(id), 1011);
    EXPECT_EQ(QuorKX_SetParameterInt(id, 1, 1), 1011);
    EXPECT_EQ(QuorKX_SetCommandInt(id, 1, 1), 1011);
  }
}

// Each case: a call on a module id that names no module, and the event it raises on the interface log.
TEST_F(InterfaceTest, UnknownModuleIdsAnswer1011WithTheFunctionsEvent)
{
  create(ModuleType_Depth);
  const int none = 1;  // the depth module's command module
  bool b;
  int i;
  float f;
  double d;
  void* p;
  float fa[3];
  int32_t size = 4;
  DataElementRequest request{&i, 0, &size};
  // Any address that is not null will do, as the unknown id is refused before the callback is
  // used.
  void* callback = reinterpret_cast<void*>(&takeLines);
  struct Case {
    std::function<int()> call;
    const char* event;
  };
  const Case cases[] = {
      {[&] { return QuorKX_StartModule(none); }, "INFO 10008 SM1_10008UNKONW_MODULE"},
      {[&] { return QuorKX_ModuleLink(none, 0, 0); }, "INFO 10004 LM1-0_MODE0_10004"},
      {[&] { return QuorKX_ModuleLink(0, none, 0); }, "INFO 10005 LM0-1_MODE0_10005"},
      {[&] { return QuorKX_ChangeModuleLinkStatus(none, 0, 0); }, "INFO 10029 CLM_10029UNKONW_MODULE"},
      {[&] { return QuorKX_ChangeModuleLinkStatus(0, none, 0); }, "INFO 10030 CLM_10030UNKONW_MODULE"},
      {[&] { return QuorKX_RegisterCallback(none, 1001, callback); }, "INFO 10011 RCB_10011UNKONW_MODULE"},
      {[&] { return QuorKX_UnregisterCallback(none, 1001, callback); }, "INFO 10012 URCB_10012UNKONW_MODULE"},
      {[&] { return QuorKX_GetMultiData(none, &request, 1); }, "INFO 10013 GetMultiData_10013UNKONW_MODULE"},
      {[&] { return QuorKX_GetMultiDataSize(none, &request, 1); },
       "INFO 10013 GetMultiDataSize_10013UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterBool(none, 1, &b); }, "INFO 10014 GetParamBool_10014UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterInt(none, 1, &i); }, "INFO 10015 GetParamInt_10015UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterFloat(none, 1, &f); }, "INFO 10016 GetParamFoat_10016UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterString(none, 1, &p); },
       "INFO 10017 GetParamString_10017UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterNativePtr(none, 1, &p); },
       "INFO 10017 GetParamNativePtr_10017UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterStruct(none, 1, &p); },
       "INFO 10017 GetParamStruct_10017UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterFloatArray(none, 1, fa); },
       "INFO 10018 GetParamFloatArray_10018UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterBool(none, 1, true); }, "INFO 10019 SetParamBool_10019UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterInt(none, 1, 1); }, "INFO 10020 SetParamInt_10020UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterFloat(none, 1, 1.f); }, "INFO 10021 SetParamFloat_10021UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterString(none, 1, "x"); },
       "INFO 10022 SetParamString_10022UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterNativePtr(none, 1, p); },
       "INFO 10022 SetParamNativePtr_10022UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterFloatArray(none, 1, fa); },
       "INFO 10023 SetParamFloatArray_10023UNKONW_MODULE"},
      {[&] { return QuorKX_GetParameterDouble(none, 1, &d); },
       "INFO 10034 GetParamDouble_10034UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterStruct(none, 1, fa); },
       "INFO 10034 SetParamStruct_10034UNKONW_MODULE"},
      {[&] { return QuorKX_SetParameterDouble(none, 1, 1.0); },
       "INFO 10035 SetParamDouble_10035UNKONW_MODULE"},
      {[&] { return QuorKX_SetCommandBool(none, 1, true); }, "INFO 10024 SetCmdBool_10024UNKONW_MODULE"},
      {[&] { return QuorKX_SetCommandInt(none, 1, 1); }, "INFO 10025 SetCmdInt_10025UNKONW_MODULE"},
      {[&] { return QuorKX_SetCommandFloat(none, 1, 1.f); }, "INFO 10026 SetCmdFloat_10026UNKONW_MODULE"},
      {[&] { return QuorKX_SetCommandString(none, 1, "x"); }, "INFO 10027 SetCmdString_10027UNKONW_MODULE"},
      {[&] { return QuorKX_SetCommandFloat3(none, 1, 1.f, 2.f, 3.f); },
       "INFO 10028 SetCmdFloat3_10028UNKONW_MODULE"},
  };
  // Drops the lines of the creation, so that the first case sees just its own event.
  takeLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(c.call(), 1011);
    const std::vector<std::string> lines = takeLines();
    // The handler prefix is joined to the event, so the level word and the code must follow it
    // directly.
    EXPECT_TRUE(hasLine(lines, std::string("[Default] ") + c.event)) << joined(lines);
  }
  // The depth module at id 0 is the neighbour of the refused id 1. Its empty list shows that none
  // of the parameter calls slipped through to it.
  EXPECT_TRUE(g_created[0]->m_params.empty());
}

TEST_F(InterfaceTest, CreateModuleRefusals)
{
  struct Case {
    const char* name;
    int type;
    bool withId;
    int expected;
    const char* event;  // null: no event at all
  };
  const Case cases[] = {
      {"no id destination", ModuleType_Depth, false, 1004, "[Default] INFO 10001 CM_MT4_10001"},
      {"type above 8", 9, true, 1011, nullptr},
      {"type 8", 8, true, 1011, nullptr},
      {"type 0", 0, true, 1011, nullptr},
      {"negative type", -3, true, 1011, nullptr},
      // No headset is connected here, so the camera modules find no device.
      {"see-through without a camera", ModuleType_SeeThrough, true, -1,
       "[Default] INFO 10002 CM_MT1_10002res-1"},
      {"camera module without a camera", ModuleType_CameraDevice, true, -1,
       "[Default] INFO 10002 CM_MT2_10002res-1"},
  };
  // With a virtual headset the camera types would find a device, and the -1 expected in the last
  // two cases would not hold.
  if (std::getenv("QUORKX_VR_RECORDING")) GTEST_SKIP() << "a virtual headset is connected";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int id = 77;
    EXPECT_EQ(QuorKX_CreateModule(c.type, c.withId ? &id : nullptr), c.expected);
    // The id starts at 77, which no creation here would give, so a refusal that wrote 0 or -1
    // would be noticed.
    EXPECT_EQ(id, 77);
    const std::vector<std::string> lines = takeLines();
    if (c.event) {
      EXPECT_TRUE(hasLine(lines, c.event)) << joined(lines);
    } else {
      EXPECT_TRUE(lines.empty()) << joined(lines);
    }
  }
  // The hook lists whatever it makes, so an empty list shows that no refusal built a module first
  // and threw it away.
  EXPECT_TRUE(g_created.empty());

  // A type whose module class is not available in the build answers 1011 and adds nothing. The types
  // without a camera device are tried in turn; one that is built is made and stopped again.
  g_hookEnabled.store(false);
  bool refused = false;
  // The loop ends at the first type that is refused. Which one that is depends on the build, and
  // with all three classes compiled in there is none; the test then prints a note and does not
  // fail.
  for (int type : {ModuleType_RigidReconstruction, ModuleType_HumanDetection, ModuleType_AIVision}) {
    int id = 77;
    const int result = QuorKX_CreateModule(type, &id);
    if (result == 1011) {
      EXPECT_EQ(id, 77);
      refused = true;
      break;
    }
    ASSERT_EQ(result, 0) << "type " << type;
    // The stop empties the registry again. Without it a module built here would keep position 0,
    // and the check at the end, which expects id 0, would fail.
    ASSERT_EQ(QuorKX_Stop(), 0);
  }
  if (!refused) std::printf("every module type without a camera is built here: none to refuse\n");
  // Nothing was added: the next module still gets id 0.
  g_hookEnabled.store(true);
  EXPECT_EQ(create(ModuleType_Depth), 0);
}

TEST_F(InterfaceTest, ModulesGetTheirLogHandlersAndConstructionContext)
{
  struct Case {
    int type;
    const char* handler;
    const char* second;  // null: no second log object
  };
  // The number at the end of a handler name is the module's id, not its type. The modules are
  // created in this order and get 0, 2, 4, 6 and 8, so moving a row changes the names expected in
  // the others.
  const Case cases[] = {
      {ModuleType_Undistortion, "ENGINE_UNDISTORTION_0", "ENGINE_UNDISTORTION_0_DLL"},
      {ModuleType_Depth, "ENGINE_DEPTH_2", "ENGINE_DEPTH_2_DLL"},
      {ModuleType_RigidReconstruction, "ENGINE_RIGID_RECONSTRUCTION_4", nullptr},
      {ModuleType_HumanDetection, "ENGINE_HUMAN_DETECTION_6", "ENGINE_HUMAN_DETECTION_6_DLL"},
      {ModuleType_AIVision, "ENGINE_AI_SCENE_8", "ENGINE_AI_SCENE_8_DLL"},
  };
  for (const Case& c : cases) create(c.type);
  ASSERT_EQ(g_created.size(), 5u);
  for (size_t k = 0; k < 5; ++k) {
    const Case& c = cases[k];
    InterfaceTestModule* m = g_created[k];
    SCOPED_TRACE(c.handler);
    EXPECT_EQ(m->m_moduleType, c.type);
    // ASSERT is used for the pointers because the following lines read through them.
    ASSERT_NE(m->m_log, nullptr);
    ASSERT_NE(m->m_log->GetHandler(), nullptr);
    EXPECT_EQ(m->m_log->GetHandler()->GetName(), c.handler);
    EXPECT_TRUE(m->m_log->GetHandler()->IsEnabled());
    EXPECT_EQ(m->m_log->GetHandler()->GetLevel(), 5);
    if (c.second) {
      ASSERT_NE(m->m_log2, nullptr);
      EXPECT_EQ(m->m_log2->GetHandler()->GetName(), c.second);
    } else {
      EXPECT_EQ(m->m_log2, nullptr);
    }
  }
  // Without a camera module before it, the undistortion module is built for an image of 0 x 0.
  EXPECT_EQ(g_created[0]->m_ctx.imageWidth, 0u);
  EXPECT_EQ(g_created[0]->m_ctx.imageHeight, 0u);
  EXPECT_EQ(g_created[0]->m_ctx.cameraDevice, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Start

// Each case: a module type and the parameter calls the calibration push makes, in order. No camera
// module was created, so every value is that of the empty calibration.
TEST_F(InterfaceTest, StartPushesTheCalibrationByTheModulesIds)
{
  // Turns a list of ids into the recorded form of array pushes: {3, 4} becomes SetDoubleArray 3
  // and SetDoubleArray 4.
  auto arrays = [](std::vector<int> ids) {
    std::vector<std::pair<std::string, int>> calls;
    for (int id : ids) calls.push_back({"SetDoubleArray", id});
    return calls;
  };
  struct Case {
    int type;
    std::vector<std::pair<std::string, int>> calls;
  };
  std::vector<Case> cases = {
      {ModuleType_Undistortion, {}},
      {ModuleType_Depth, {{"SetInt", 4}, {"SetDouble", 5}, {"SetDouble", 6}}},
      {ModuleType_RigidReconstruction, {{"SetFloat", 8}}},
      {ModuleType_HumanDetection, {{"SetDouble", 4}, {"SetDouble", 5}}},
      {ModuleType_AIVision, {}},
  };
  // The undistortion module gets one int, id 5, and then thirteen arrays. Their ids do not rise
  // steadily (9 and 10 come before 7 and 8), and the order is part of what is checked.
  cases[0].calls.push_back({"SetInt", 5});
  for (const auto& call : arrays({3, 4, 6, 9, 10, 7, 8, 15, 16, 13, 14, 17, 18}))
    cases[0].calls.push_back(call);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const int id = create(c.type);
    InterfaceTestModule* m = module(id);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(QuorKX_StartModule(id), 0);
    std::vector<std::pair<std::string, int>> seen;
    for (const ParamCall& call : m->m_params) {
      seen.push_back({call.kind, call.id});
      // For an array the recorded number is its first element. The empty calibration gives 0
      // throughout, except for id 4 of the depth module, which is 1 even without a camera.
      EXPECT_EQ(call.number, c.type == ModuleType_Depth && call.id == 4 ? 1.0 : 0.0) << call;
    }
    // Comparing the whole lists checks kind, id, order and count at once, so an extra push fails
    // as well.
    EXPECT_EQ(seen, c.calls);
    EXPECT_EQ(m->m_started, 1);
    EXPECT_EQ(m->m_initialCalls, 1);
  }
}

TEST_F(InterfaceTest, HostParameterForACalibrationIdIsOverwrittenAtStart)
{
  const int id = create(ModuleType_Depth);
  // Id 6 is one of the ids the start pushes to a depth module. The module sees the host's 99 first
  // and the calibration's 0 last, so a host value for such an id does not survive if it is set
  // before the start.
  ASSERT_EQ(QuorKX_SetParameterDouble(id, 6, 99.0), 0);
  ASSERT_EQ(QuorKX_StartModule(id), 0);
  const std::vector<ParamCall>& calls = module(id)->m_params;
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (ParamCall{"SetDouble", 6, 99.0}));
  EXPECT_EQ(calls.back(), (ParamCall{"SetDouble", 6, 0.0}));
}

TEST_F(InterfaceTest, StartIsDoneOnceAndAFailedInitialLeavesTheModuleStartable)
{
  const int id = create(ModuleType_Depth);
  InterfaceTestModule* m = module(id);
  // A number that the interface does not use itself, so seeing it as the answer of
  // QuorKX_StartModule shows that the module's own result is passed on unchanged.
  m->m_initialAnswer = 5;
  takeLines();
  EXPECT_EQ(QuorKX_StartModule(id), 5);
  const std::vector<std::string> lines = takeLines();
  EXPECT_TRUE(std::regex_search(joined(lines), std::regex("\\[Default\\] WARNING 10009 SM0 \\(at "
                                                          "QuorKX_StartModule:[0-9]+\\)")))
      << joined(lines);
  EXPECT_EQ(m->m_started, 0);
  // 1014 is the answer for a module that is not started; the failed start must not have left it
  // half open.
  EXPECT_EQ(QuorKX_RegisterCallback(id, 1001, reinterpret_cast<void*>(&takeLines)), 1014);

  m->m_initialAnswer = 0;
  EXPECT_EQ(QuorKX_StartModule(id), 0);
  EXPECT_EQ(m->m_started, 1);
  // Taken after the successful start as the base for the next check: a start of a running module
  // must not push the calibration again.
  const size_t pushes = m->m_params.size();
  EXPECT_EQ(QuorKX_StartModule(id), 0);  // already started: nothing more happens
  // Two calls: the failed attempt and the successful one. The third start returned before it
  // reached the module.
  EXPECT_EQ(m->m_initialCalls, 2);
  EXPECT_EQ(m->m_params.size(), pushes);
}

// ---------------------------------------------------------------------------------------------------
// Links

TEST_F(InterfaceTest, ModuleLinkRefusals)
{
  const int a = createAndStart(ModuleType_Depth);
  const int b = createAndStart(ModuleType_Depth);
  const int unstarted = create(ModuleType_Depth);
  struct Case {
    int source, target, mode, expected;
    const char* event;  // null: no event
  };
  // The modules have ids 0, 2 and 4, and both ids and the mode appear in the event. Mode -1 has an
  // answer of its own, 1015, because unlinking is done by QuorKX_ChangeModuleLinkStatus; a module
  // that is not started is refused whether it is source or target.
  const Case cases[] = {
      {a, b, 2, 1013, "[Default] INFO 10006 LM0-2_MODE2\n"},
      {a, b, -1, 1015, "[Default] INFO 10006 LM0-2_MODE-1\n"},
      {a, unstarted, 0, 1014, nullptr},
      {unstarted, b, 1, 1014, nullptr},
  };
  takeLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    EXPECT_EQ(QuorKX_ModuleLink(c.source, c.target, c.mode), c.expected);
    const std::string lines = joined(takeLines());
    if (c.event) {
      EXPECT_NE(lines.find(c.event), std::string::npos) << lines;
    } else {
      // Error codes of the interface such as 10006 begin with 100, so this finds any of them,
      // while a plain "INFO 0" line would be allowed.
      EXPECT_EQ(lines.find("INFO 100"), std::string::npos) << lines;
    }
  }
  // Nothing was linked: a frame of a reaches no one.
  module(a)->publishPatterned(1);
  // There is nothing to wait for when no frame is expected. The pause gives the target's thread
  // time to process one that reached it by mistake, so that the count below would show it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(module(b)->m_processed.load(), 0);
}

TEST_F(InterfaceTest, LinkedModuleProcessesItsSourcesFramesUntilUnlinked)
{
  const int source = createAndStart(ModuleType_Depth);
  const int target = createAndStart(ModuleType_Depth);
  InterfaceTestModule* s = module(source);
  InterfaceTestModule* t = module(target);
  // Mode 1 links here and mode 0 links again further down; both make the connection, and -1 takes
  // it away.
  ASSERT_EQ(QuorKX_ModuleLink(source, target, 1), 0);
  ASSERT_NE(s->publishPatterned(11), -1);
  // The target processes frames on its own thread, so the test waits for the count and does not
  // read it at once.
  ASSERT_TRUE(waitFor([&] { return t->m_processed.load() == 1; }));
  EXPECT_EQ(t->m_lastSequence.load(), 11u);

  struct Case {
    int mode, expected;
    const char* event;
  };
  const Case refusals[] = {
      {5, 1013, "[Default] INFO 10031 CLM_10031UNKONW_TYPE"},
      {-2, 1013, "[Default] INFO 10031 CLM_10031UNKONW_TYPE"},
  };
  takeLines();
  for (const Case& c : refusals) {
    EXPECT_EQ(QuorKX_ChangeModuleLinkStatus(source, target, c.mode), c.expected);
    EXPECT_TRUE(hasLine(takeLines(), c.event));
  }
  const int unstarted = create(ModuleType_Depth);
  // The source is started and the target is not, so the refusal comes from the target's state and
  // not from the mode, which is a valid one.
  EXPECT_EQ(QuorKX_ChangeModuleLinkStatus(source, unstarted, 0), 1014);
  EXPECT_TRUE(hasLine(takeLines(), "[Default] INFO 10032 CLM_10032INVALID_MODULE"));

  ASSERT_EQ(QuorKX_ChangeModuleLinkStatus(source, target, -1), 0);
  EXPECT_TRUE(hasLine(takeLines(), "[Default] INFO 0 CLM_M0_M2_mode-1"));
  ASSERT_NE(s->publishPatterned(12), -1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The count is still 1: frame 12 was published while the link was off.
  EXPECT_EQ(t->m_processed.load(), 1);

  ASSERT_EQ(QuorKX_ChangeModuleLinkStatus(source, target, 0), 0);
  ASSERT_NE(s->publishPatterned(13), -1);
  // Two and not three, and the last sequence is 13, so the frame published without a link was
  // neither kept nor delivered later.
  ASSERT_TRUE(waitFor([&] { return t->m_processed.load() == 2; }));
  EXPECT_EQ(t->m_lastSequence.load(), 13u);
}

// ---------------------------------------------------------------------------------------------------
// Parameters

// Each case: an exported parameter function, the call the module sees, the answer, and a check of what
// a getter wrote.
TEST_F(InterfaceTest, ParametersReachTheModuleWithTheirValues)
{
  const int id = create(ModuleType_Depth);
  InterfaceTestModule* m = module(id);
  bool b = false;
  int i = 0;
  float f = 0;
  double d = 0;
  void* p = nullptr;
  float fa[3] = {0, 0, 0};
  int structure[6] = {};
  const float input[3] = {1.5f, 2.5f, 3.0f};
  int hostStruct[6] = {7, 0, 0, 0, 0, 9};
  char text[] = "room/scan";
  struct Case {
    const char* name;
    std::function<int()> call;
    ParamCall seen;
    int expected;
    std::function<bool()> written;
  };
  // Stands in for the check of a written value in the rows that have none, so the loop can call it
  // without asking.
  const auto none = [] { return true; };
  // The lambdas hold the locals by reference. That is why the check of a written value sees what
  // the call in the same row stored, and why it must run after that call.
  const Case cases[] = {
      {"get bool", [&] { return QuorKX_GetParameterBool(id, 3, &b); }, {"GetBool", 3}, 0, [&] { return b; }},
      {"get int",
       [&] { return QuorKX_GetParameterInt(id, 4, &i); },
       {"GetInt", 4},
       0,
       [&] { return i == 40; }},
      {"get float",
       [&] { return QuorKX_GetParameterFloat(id, 5, &f); },
       {"GetFloat", 5},
       0,
       [&] { return f == 5.5f; }},
      {"get double",
       [&] { return QuorKX_GetParameterDouble(id, 6, &d); },
       {"GetDouble", 6},
       0,
       [&] { return d == 6.25; }},
      {"get string is refused",
       [&] { return QuorKX_GetParameterString(id, 7, text); },
       {"GetString", 7},
       1003,
       none},
      {"get native pointer",
       [&] { return QuorKX_GetParameterNativePtr(id, 8, &p); },
       {"GetNativePtr", 8},
       0,
       [&] { return p == m; }},
      {"get struct",
       [&] { return QuorKX_GetParameterStruct(id, kStructParam, reinterpret_cast<void**>(structure)); },
       {"GetNativePtr", kStructParam},
       0,
       [&] { return structure[0] == 1 && structure[5] == 6; }},
      {"get float array",
       [&] { return QuorKX_GetParameterFloatArray(id, 9, fa); },
       {"GetFloatArray", 9},
       0,
       [&] { return fa[0] == 9.f && fa[2] == 11.f; }},
      {"set bool", [&] { return QuorKX_SetParameterBool(id, 10, true); }, {"SetBool", 10, 1.0}, 0, none},
      {"set int", [&] { return QuorKX_SetParameterInt(id, 11, -7); }, {"SetInt", 11, -7.0}, 0, none},
      {"set float", [&] { return QuorKX_SetParameterFloat(id, 12, 0.25f); }, {"SetFloat", 12, 0.25}, 0, none},
      {"set double",
       [&] { return QuorKX_SetParameterDouble(id, 13, 1e-9); },
       {"SetDouble", 13, 1e-9},
       0,
       none},
      {"set string",
       [&] { return QuorKX_SetParameterString(id, 14, text); },
       {"SetString", 14, 0, nullptr, "room/scan"},
       0,
       none},
      {"set native pointer",
       [&] { return QuorKX_SetParameterNativePtr(id, 15, &i); },
       {"SetNativePtr", 15, 0, &i},
       0,
       none},
      {"set null native pointer",
       [&] { return QuorKX_SetParameterNativePtr(id, 16, nullptr); },
       {"SetNativePtr", 16, 0, nullptr},
       0,
       none},
      {"set struct",
       [&] { return QuorKX_SetParameterStruct(id, kStructParam, hostStruct); },
       {"SetNativePtr", kStructParam, 0, hostStruct, "7,9"},
       0,
       none},
      {"set float array",
       [&] { return QuorKX_SetParameterFloatArray(id, 17, input); },
       {"SetFloatArray", 17, 7.0, input},
       0,
       none},
      // The module's own refusal is the answer.
      {"refused int", [&] { return QuorKX_SetParameterInt(id, 600, 1); }, {"SetInt", 600, 1.0}, 1013, none},
      {"refused getter",
       [&] { return QuorKX_GetParameterFloat(id, 601, &f); },
       {"GetFloat", 601},
       1013,
       none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each row, so a size of one shows that the function made a single call on the
    // module and did not reach it twice or by a second getter.
    m->m_params.clear();
    EXPECT_EQ(c.call(), c.expected);
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(m->m_params.size(), 1u);
    EXPECT_EQ(m->m_params[0], c.seen);
    EXPECT_TRUE(c.written());
  }
}

TEST_F(InterfaceTest, NullParameterValuesAreRefusedBeforeTheModule)
{
  const int id = create(ModuleType_Depth);
  // QuorKX_SetParameterNativePtr is not in this list: null is a legal value there and is handed to
  // the module, as the parameter test shows.
  const std::function<int()> calls[] = {
      [&] { return QuorKX_GetParameterBool(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterInt(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterFloat(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterDouble(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterString(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterNativePtr(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterStruct(id, 1, nullptr); },
      [&] { return QuorKX_GetParameterFloatArray(id, 1, nullptr); },
      [&] { return QuorKX_SetParameterString(id, 1, nullptr); },
      [&] { return QuorKX_SetParameterStruct(id, 1, nullptr); },
      [&] { return QuorKX_SetParameterFloatArray(id, 1, nullptr); },
  };
  int k = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(k++);
    EXPECT_EQ(call(), -1);
  }
  // The module records calls before it answers, so the empty list proves that the refusals came
  // from the interface.
  EXPECT_TRUE(module(id)->m_params.empty());
}

// ---------------------------------------------------------------------------------------------------
// Commands

TEST_F(InterfaceTest, CommandsReachTheModuleWithTheirTags)
{
  const int id = create(ModuleType_Depth);  // commands need no start
  InterfaceTestModule* m = module(id);
  struct Case {
    const char* name;
    std::function<int()> send;
    int tag, commandId;
    std::function<bool(const TestModule::Command&)> check;
  };
  // The order of the rows matters. The float row sends id 5 but expects command id 4, which is the
  // id of the float3 row before it: the tag is new and the id is still that of the earlier
  // command.
  const Case cases[] = {
      {"bool", [&] { return QuorKX_SetCommandBool(id, 0, true); }, 0, 0,
       [](const TestModule::Command& c) { return c.boolValue; }},
      {"int", [&] { return QuorKX_SetCommandInt(id, 3, -42); }, 1, 3,
       [](const TestModule::Command& c) { return c.intValue == -42; }},
      {"float3", [&] { return QuorKX_SetCommandFloat3(id, 4, 1.f, -2.f, 3.5f); }, 8, 4,
       [](const TestModule::Command& c) {
         return c.float3[0] == 1.f && c.float3[1] == -2.f && c.float3[2] == 3.5f;
       }},
      // There is no float getter: the module learns that a float command came, and nothing of it.
      {"float", [&] { return QuorKX_SetCommandFloat(id, 5, 0.5f); }, 5, 4,
       [](const TestModule::Command&) { return true; }},
      {"null string", [&] { return QuorKX_SetCommandString(id, 6, nullptr); }, 7, 6,
       [](const TestModule::Command& c) { return c.stringValue.empty(); }},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), 0);
    // The counter goes up by one per send, so a command that is lost or delivered twice fails here
    // even if its content is right.
    EXPECT_EQ(m->m_commands.load(), ++delivered);
    const TestModule::Command command = m->lastCommand();
    EXPECT_EQ(command.tag, c.tag);
    EXPECT_EQ(command.id, c.commandId);
    EXPECT_TRUE(c.check(command));
  }

  // The text is copied: the host may free it right after the call.
  auto* text = new char[16];
  // The text has 15 characters and fills the 16 bytes together with its terminating zero.
  std::strcpy(text, "Export/room.obj");
  EXPECT_EQ(QuorKX_SetCommandString(id, 2, text), 0);
  // Overwrites the text before it is freed, so a module that had kept the pointer would not find
  // the old content there, even if the memory had not been reused yet.
  std::memset(text, 'x', 15);
  delete[] text;
  EXPECT_EQ(m->lastCommand().stringValue, "Export/room.obj");
}

TEST_F(InterfaceTest, CommandSentWhileAnotherIsDeliveredIsBusy)
{
  const int id = create(ModuleType_Depth);
  const int other = create(ModuleType_Depth);
  InterfaceTestModule* m = module(id);

  // From inside the module's own handling of a command, on the same thread.
  std::vector<int> nested;
  // The test for id 1 keeps later commands from adding to the list. The commands sent from here
  // arrive while the first is still being delivered: the same module answers 1017 and the other
  // one 0, so being busy belongs to a module and not to the interface.
  m->m_onCommand = [&](const TestModule::Command& c) {
    if (c.id == 1) {
      nested.push_back(QuorKX_SetCommandInt(id, 2, 2));
      nested.push_back(QuorKX_SetCommandBool(id, 3, true));
      nested.push_back(QuorKX_SetCommandInt(other, 4, 4));  // another module is not busy
    }
  };
  EXPECT_EQ(QuorKX_SetCommandInt(id, 1, 1), 0);
  EXPECT_EQ(nested, (std::vector<int>{1017, 1017, 0}));
  // The refused commands did not replace the one being delivered.
  EXPECT_EQ(m->lastCommand().id, 1);
  EXPECT_EQ(module(other)->lastCommand().id, 4);

  // From another host thread while the delivery is still running.
  std::mutex mutex;
  std::condition_variable cv;
  bool inHandler = false, release = false;
  // Holds the delivery of command 10 open until the test sets release. Other ids return at once,
  // otherwise the last command of this test would wait here too.
  m->m_onCommand = [&](const TestModule::Command& c) {
    if (c.id != 10) return;
    std::unique_lock<std::mutex> lock(mutex);
    inHandler = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  // No answer of the interface in these tests is -5, so the value would show a sender that did not
  // store its result.
  int first = -5;
  std::thread sender([&] { first = QuorKX_SetCommandInt(id, 10, 10); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Waits until the delivery is known to be running; sending earlier could overtake the first
    // command and make that one the refused one.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return inHandler; }));
  }
  // The answer must come at once. If the call waited for the running delivery instead, the test
  // would hang, because release is set only after it.
  EXPECT_EQ(QuorKX_SetCommandString(id, 11, "late"), 1017);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex, so that the waiting handler cannot miss the change between its check
    // and its sleep.
    release = true;
  }
  cv.notify_all();
  // The join comes before the read of first, which the other thread writes.
  sender.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(m->lastCommand().id, 10);
  // Once the delivery is over the next command goes through.
  EXPECT_EQ(QuorKX_SetCommandString(id, 11, "again"), 0);
  EXPECT_EQ(m->lastCommand().stringValue, "again");
}

// ---------------------------------------------------------------------------------------------------
// Callbacks and data access

std::atomic<int> g_frameCalls{0};
// The results live in globals because a callback is a plain function that gets the frame handle
// and nothing else. They are atomic, as a callback may run on a module's thread.
std::atomic<int> g_otherCalls{0};
// 99 means that no callback has run yet; it is not an answer the interface gives in these tests.
std::atomic<int> g_pointerAnswer{99};
std::atomic<uint32_t> g_sequenceSeen{0};
std::atomic<int> g_stopAnswer{99};

// Looks the frame up by its handle while it is being handed out, which is what a host does in its
// callback. The answer and the sequence number are stored for the test to check afterwards.
void countFrame(int handle)
{
  ++g_frameCalls;
  void* header = nullptr;
  g_pointerAnswer.store(QuorKX_GetPointer(handle, testmodules::kHeaderElement, &header));
  if (header) {
    uint32_t sequence = 0;
    // Copied byte by byte, so nothing is assumed about the alignment or the type behind the
    // pointer.
    std::memcpy(&sequence, header, sizeof sequence);
    g_sequenceSeen.store(sequence);
  }
}

void countOther(int) { ++g_otherCalls; }

void stopFromCallback(int) { g_stopAnswer.store(QuorKX_Stop()); }

class CallbackTest : public InterfaceTest {
protected:
  void SetUp() override
  {
    // The base class goes first, since it initialises the interface. The counters are reset by
    // hand because globals keep their values from one test to the next.
    InterfaceTest::SetUp();
    g_frameCalls = 0;
    g_otherCalls = 0;
    g_pointerAnswer = 99;
    g_sequenceSeen = 0;
    g_stopAnswer = 99;
  }
  // The parameter type makes the compiler check the callback's signature before the cast to void
  // pointer hides it.
  static void* fn(void (*callback)(int)) { return reinterpret_cast<void*>(callback); }
};

TEST_F(CallbackTest, FrameCallbackRegisteredTwiceIsCalledOncePerFrame)
{
  const int id = createAndStart(ModuleType_Depth);
  InterfaceTestModule* m = module(id);
  EXPECT_EQ(QuorKX_RegisterCallback(id, 1001, fn(countFrame)), 0);
  EXPECT_EQ(QuorKX_RegisterCallback(id, 1001, fn(countFrame)), 0);
  EXPECT_EQ(QuorKX_RegisterCallback(id, 1001, fn(countOther)), 0);
  // Frames published here run the callbacks on this thread before the call returns, so the counts
  // can be checked without waiting.
  for (uint32_t sequence = 1; sequence <= 5; ++sequence) ASSERT_NE(m->publishPatterned(sequence), -1);
  EXPECT_EQ(g_frameCalls.load(), 5);
  EXPECT_EQ(g_otherCalls.load(), 5);
  // Inside the callback the handed frame is readable by handle.
  EXPECT_EQ(g_pointerAnswer.load(), 0);
  EXPECT_EQ(g_sequenceSeen.load(), 5u);

  EXPECT_EQ(QuorKX_UnregisterCallback(id, 1001, fn(countFrame)), 0);
  // The second registration of the same function added nothing, so one removal is enough and the
  // next finds nothing, -1. A null callback gets a different answer, 1.
  EXPECT_EQ(QuorKX_UnregisterCallback(id, 1001, fn(countFrame)), -1);
  EXPECT_EQ(QuorKX_UnregisterCallback(id, 1001, nullptr), 1);
  ASSERT_NE(m->publishPatterned(6), -1);
  EXPECT_EQ(g_frameCalls.load(), 5);
  EXPECT_EQ(g_otherCalls.load(), 6);
  // Other modules remove a frame callback whatever type is named.
  EXPECT_EQ(QuorKX_UnregisterCallback(id, 7, fn(countOther)), 0);
  ASSERT_NE(m->publishPatterned(7), -1);
  EXPECT_EQ(g_otherCalls.load(), 6);
}

// Each case: a module type, a callback call and its answer.
TEST_F(CallbackTest, CallbackTypesByModule)
{
  const int depth = createAndStart(ModuleType_Depth);
  const int reconstruction = createAndStart(ModuleType_RigidReconstruction);
  const int human = createAndStart(ModuleType_HumanDetection);
  const int unstarted = create(ModuleType_Depth);
  struct Case {
    const char* name;
    std::function<int()> call;
    int expected;
  };
  // The last three rows depend on each other: the frame callback is registered, removed, and then
  // looked for again. The removal uses type 1001 because the reconstruction module, unlike the
  // others, looks at the type; with type 5 it answers -1.
  const Case cases[] = {
      {"null frame callback", [&] { return QuorKX_RegisterCallback(depth, 1001, nullptr); }, 1},
      {"progress type on the depth module", [&] { return QuorKX_RegisterCallback(depth, 1, fn(countOther)); },
       1},
      {"semantic type on the depth module", [&] { return QuorKX_RegisterCallback(depth, 2, fn(countOther)); },
       1},
      {"unknown type", [&] { return QuorKX_RegisterCallback(depth, 1000, fn(countOther)); }, 1},
      {"progress type on the human detection module",
       [&] { return QuorKX_RegisterCallback(human, 1, fn(countOther)); }, 1},
      {"not started", [&] { return QuorKX_RegisterCallback(unstarted, 1001, fn(countOther)); }, 1014},
      {"remove, not started", [&] { return QuorKX_UnregisterCallback(unstarted, 1001, fn(countOther)); },
       1014},
      {"remove progress listener",
       [&] { return QuorKX_UnregisterCallback(reconstruction, 1, fn(countOther)); }, 1003},
      {"remove semantic listener",
       [&] { return QuorKX_UnregisterCallback(reconstruction, 2, fn(countOther)); }, 1003},
      {"remove other type on reconstruction",
       [&] { return QuorKX_UnregisterCallback(reconstruction, 5, fn(countOther)); }, -1},
      {"register frame callback on reconstruction",
       [&] { return QuorKX_RegisterCallback(reconstruction, 1001, fn(countOther)); }, 0},
      {"remove it by its type",
       [&] { return QuorKX_UnregisterCallback(reconstruction, 1001, fn(countOther)); }, 0},
      {"remove it again", [&] { return QuorKX_UnregisterCallback(reconstruction, 0, fn(countOther)); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.expected);
  }
  ASSERT_NE(module(depth)->publishPatterned(1), -1);
  ASSERT_NE(module(reconstruction)->publishPatterned(1), -1);
  // The one registration that succeeded was removed again, so frames of both modules must reach no
  // callback.
  EXPECT_EQ(g_otherCalls.load(), 0);
}

TEST_F(CallbackTest, CopiesOfTheCurrentFrame)
{
  const int id = createAndStart(ModuleType_Depth);
  InterfaceTestModule* m = module(id);
  uint32_t header = 0;
  std::vector<uint32_t> payload(16, 0);
  // The size pointers start out null and are filled in by QuorKX_GetMultiDataSize, so that call
  // has to come before the copy.
  DataElementRequest requests[2] = {{&header, testmodules::kHeaderElement, nullptr},
                                    {payload.data(), testmodules::kPayloadElement, nullptr}};
  // Before the first frame every lookup fails; count 0 asks nothing.
  EXPECT_EQ(QuorKX_GetMultiDataSize(id, requests, 2), 1);
  EXPECT_EQ(QuorKX_GetMultiData(id, requests, 2), 1);
  EXPECT_EQ(QuorKX_GetMultiDataSize(id, requests, 0), 0);
  EXPECT_EQ(QuorKX_GetMultiData(id, requests, 0), 0);
  EXPECT_EQ(QuorKX_GetMultiData(id, nullptr, 2), 1);

  ASSERT_NE(m->publishPatterned(21), -1);
  ASSERT_EQ(QuorKX_GetMultiDataSize(id, requests, 2), 0);
  // The call stores a pointer to the size in the record, not the number itself, so it is checked
  // before it is followed.
  ASSERT_NE(requests[0].size, nullptr);
  ASSERT_NE(requests[1].size, nullptr);
  EXPECT_EQ(*requests[0].size, 4);
  // The payload is 64 bytes, which is exactly the 16 values of 4 bytes reserved above; a larger
  // element would overflow the vector in the copy.
  EXPECT_EQ(*requests[1].size, 64);
  ASSERT_EQ(QuorKX_GetMultiData(id, requests, 2), 0);
  EXPECT_TRUE(testmodules::patternIsWhole(&header, payload.data(), 64));
  EXPECT_EQ(header, 21u);

  ASSERT_NE(m->publishPatterned(22), -1);
  ASSERT_EQ(QuorKX_GetMultiData(id, requests, 2), 0);  // the same records give the newest frame
  EXPECT_EQ(header, 22u);
  EXPECT_TRUE(testmodules::patternIsWhole(&header, payload.data(), 64));

  // Borrows a valid size pointer from the first record, so that the index 2 is the one thing wrong
  // with the request.
  DataElementRequest outside{&header, 2, requests[0].size};
  EXPECT_EQ(QuorKX_GetMultiData(id, &outside, 1), 1);
  EXPECT_EQ(QuorKX_GetMultiDataSize(id, &outside, 1), 1);
}

TEST_F(CallbackTest, PointersAndCameraParameters)
{
  const int id = createAndStart(ModuleType_Depth);
  // Starts with an address that is not null, so that the null written on failure can be told from
  // a call that left the variable alone.
  void* pointer = &pointer;
  // Group 3 does not exist (one module output is registered: group 0).
  EXPECT_EQ(QuorKX_GetPointer(300, 0, &pointer), -1);
  EXPECT_EQ(pointer, nullptr);
  EXPECT_EQ(QuorKX_GetPointer(-1, 0, &pointer), -1);
  EXPECT_EQ(QuorKX_GetPointer(0, 0, nullptr), -1);
  const FrameHandle handle = module(id)->publishPatterned(3);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(QuorKX_GetPointer(handle, testmodules::kPayloadElement, &pointer), 0);
  EXPECT_NE(pointer, nullptr);
  // The same handle worked for the payload just before, so the failure is due to the element index
  // and not to the frame.
  EXPECT_EQ(QuorKX_GetPointer(handle, 2, &pointer), -1);  // no element 2

  // One slot more than the interface fills. The last one keeps its -1 unless the call writes past
  // the 18 values.
  double values[QUORKX_CAMERA_PARAM_COUNT + 1];
  for (double& v : values) v = -1.0;
  // Placed behind the pointer checks, which do not depend on a camera and so still run with a
  // virtual headset.
  if (std::getenv("QUORKX_VR_RECORDING")) GTEST_SKIP() << "a virtual headset is connected";
  EXPECT_EQ(QuorKX_GetCameraParams(values), 0);
  for (int k = 0; k < QUORKX_CAMERA_PARAM_COUNT; ++k) EXPECT_EQ(values[k], 0.0) << k;
  EXPECT_EQ(values[QUORKX_CAMERA_PARAM_COUNT], -1.0);  // exactly 18 written
  EXPECT_EQ(QuorKX_GetCameraParams(nullptr), -1);
}

// ---------------------------------------------------------------------------------------------------
// Stop

TEST_F(CallbackTest, StopEndsEveryThreadDestroysTheModulesAndCanBeRepeated)
{
  const int a = createAndStart(ModuleType_Depth);
  const int b = createAndStart(ModuleType_AIVision);
  create(ModuleType_Depth);  // never started
  ASSERT_EQ(QuorKX_ModuleLink(a, b, 0), 0);
  ASSERT_NE(module(a)->publishPatterned(1), -1);
  // The linked module must have processed a frame before the stop, so that the stop meets threads
  // that have done work.
  ASSERT_TRUE(waitFor([&] { return module(b)->m_processed.load() == 1; }));

  // The phase traces are logged at level 10; at the usual 5 they would be filtered out.
  ASSERT_EQ(QuorKX_SetLogLevel(10), 0);
  takeLines();
  ASSERT_EQ(QuorKX_Stop(), 0);
  const std::vector<std::string> lines = takeLines();
  // The number in a phase 2 trace is a registry position. Three modules with their command modules
  // fill positions 0 to 5, hence "phase2-0_start" for the first and "phase2-5_end" for the last.
  for (const char* trace :
       {"QuorKX_Stop() start", "QuorKX_Stop() phase1", "QuorKX_Stop() phase2", "QuorKX_Stop() phase2-0_start",
        "QuorKX_Stop() phase2-5_end", "QuorKX_Stop() phase3", "STP_WORKs_ prepare release memory",
        "QuorKX_Stop() end"}) {
    EXPECT_TRUE(hasLine(lines, std::string("[Default] INFO 0 ") + trace)) << trace;
  }
  ASSERT_EQ(g_destroyed.size(), 3u);
  // The two started modules had a thread that ended once before they were destroyed; the third was
  // never started and had none to end.
  const int ends[] = {1, 1, 0};
  for (int k = 0; k < 3; ++k) {
    // The modules are destroyed in the order of their creation, with the ids 0, 2 and 4.
    EXPECT_EQ(g_destroyed[k].id, 2 * k);
    EXPECT_EQ(g_destroyed[k].threadEnds, ends[k]) << k;
  }
  // The pointers are no longer valid, and the module created below gets id 0 again, so a search by
  // id would find the destroyed one first.
  g_created.clear();

  // A second stop finds nothing; afterwards modules start again from id 0 in a new frame pool.
  ASSERT_EQ(QuorKX_Stop(), 0);
  EXPECT_EQ(g_destroyed.size(), 3u);
  EXPECT_EQ(QuorKX_StartModule(0), 1011);
  const int again = createAndStart(ModuleType_Depth);
  EXPECT_EQ(again, 0);
  const FrameHandle handle = module(again)->publishPatterned(1);
  EXPECT_GE(handle, 0);
  EXPECT_LT(handle, 3);  // group 0 again
}

TEST_F(CallbackTest, StopFromAModuleThreadIsRefused)
{
  const int source = createAndStart(ModuleType_Depth);
  const int target = createAndStart(ModuleType_Depth);
  InterfaceTestModule* t = module(target);
  t->m_republish = true;  // publishes on its own thread, where its callbacks then run
  ASSERT_EQ(QuorKX_ModuleLink(source, target, 0), 0);
  ASSERT_EQ(QuorKX_RegisterCallback(target, 1001, fn(stopFromCallback)), 0);
  ASSERT_NE(module(source)->publishPatterned(1), -1);
  // The callback runs on the target's thread, so the test waits until it has replaced the 99.
  ASSERT_TRUE(waitFor([] { return g_stopAnswer.load() != 99; }));
  // A stop has to wait for the module threads to end, and a thread cannot wait for its own end, so
  // the call is refused.
  EXPECT_EQ(g_stopAnswer.load(), -1);
  // Nothing was stopped: the modules still work.
  ASSERT_EQ(QuorKX_UnregisterCallback(target, 1001, fn(stopFromCallback)), 0);
  // A frame that arrives while the target still finishes the first one waits for the next arrival (the
  // module thread clears its wake-up after each frame), as a host's next camera frame would bring it:
  // frames keep coming until the target has taken a second one.
  ASSERT_TRUE(waitFor([&] {
    module(source)->publishPatterned(2);
    return t->m_processed.load() >= 2;
  }));
}

TEST_F(InterfaceTest, StopTearsAnInstalledOnTheFlyHookDown)
{
  // Lives on the stack and outlasts the hook. Its pointer to the hook's input must therefore be
  // cleared by the stop, which is checked at the end.
  OnFlyDataSourceHandle camera;
  auto* hook = new OnFlyHook();
  hook->m_input = new OnFlyDataInputSubject(8, 4, 32);
  hook->m_output = new OnFlyDataOutputSubject();
  hook->m_observer = new OnFlyObserver();
  hook->m_input->Attach(hook->m_observer);
  camera.m_hook = hook->m_input;
  hook->m_cameraSource = &camera;
  // Active() gives a reference, so this assignment installs the hook where QuorKX_Stop looks for
  // it.
  OnFlyHook::Active() = hook;

  ::testing::internal::CaptureStdout();
  // Standard output is captured around this call alone, so the text compared below is what the
  // stop printed.
  EXPECT_EQ(QuorKX_Stop(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "DisableOnFlyModule\n");
  // The fixture stops the interface once more after this test and must not find the same hook
  // again.
  EXPECT_EQ(OnFlyHook::Active(), nullptr);
  EXPECT_EQ(camera.m_hook, nullptr);
}

// ---------------------------------------------------------------------------------------------------
// Host engine entry points

TEST_F(InterfaceTest, GraphicsDeviceReachesTheModulesThatDraw)
{
  // Just the addresses matter: two variables allow the test to tell the device set first from the
  // one set later.
  int first = 0, second = 0;
  const int depth = create(ModuleType_Depth);
  takeLines();

  UnitySetGraphicsDevice(&first, 4, 0);  // not Direct3D 11: reported, nothing stored
  EXPECT_TRUE(hasLine(takeLines(), "[Default] INFO 10102 UnitySetGraphicsDevice:: NOT_D3D11"));
  EXPECT_EQ(module(depth)->m_graphicsDevice.load(), nullptr);
  const int undistortion = create(ModuleType_Undistortion);
  EXPECT_EQ(module(undistortion)->m_graphicsDevice.load(), nullptr);

  // Direct3D 11: every existing registry entry gets it at once, whatever its type.
  UnitySetGraphicsDevice(&first, 2, 0);
  EXPECT_TRUE(hasLine(takeLines(), "[Default] INFO 10101 UnitySetGraphicsDevice:: D3D11"));
  EXPECT_EQ(module(depth)->m_graphicsDevice.load(), &first);
  EXPECT_EQ(module(undistortion)->m_graphicsDevice.load(), &first);

  // Modules created later: only the types that draw, each with its event.
  UnitySetGraphicsDevice(&second, 2, 0);
  takeLines();
  struct Case {
    int type;
    const char* event;  // null: no device
  };
  // The depth module above got its device because it existed when the device was set. One created
  // now gets none, since its type has no device text, and the same holds for the two vision types.
  const Case cases[] = {
      {ModuleType_Undistortion, "[Default] INFO 10102 UndistortModuleSetDevice:: D3DDevice"},
      {ModuleType_RigidReconstruction, "[Default] INFO 10102 ReconsModuleSetDevice:: D3DDevice"},
      {ModuleType_Depth, nullptr},
      {ModuleType_HumanDetection, nullptr},
      {ModuleType_AIVision, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const int id = create(c.type);
    const std::vector<std::string> lines = takeLines();
    EXPECT_EQ(module(id)->m_graphicsDevice.load(), c.event ? &second : nullptr);
    // Compares two truth values, so it fails both when an expected event is absent and when a type
    // without a device raises one.
    EXPECT_EQ(hasLine(lines, "INFO 10102"), c.event != nullptr) << joined(lines);
    if (c.event) {
      EXPECT_TRUE(hasLine(lines, c.event)) << joined(lines);
    }
  }
}

TEST_F(InterfaceTest, RenderEventReachesTheModuleItNamesAndIgnoresOthers)
{
  const int a = create(ModuleType_Depth);
  const int b = create(ModuleType_Undistortion);
  // The modules have ids 0 and 2. Events 1 and 3 name their command modules, 4 is the first free
  // position, and -1 and 1000 lie outside, so three of the eight events must arrive, in their
  // order.
  for (int eventId : {b, a, b, 1, 3, 4, -1, 1000}) UnityRenderEvent(eventId);
  EXPECT_EQ(module(a)->m_renderEvents, (std::vector<int>{a}));
  EXPECT_EQ(module(b)->m_renderEvents, (std::vector<int>{b, b}));
  ASSERT_EQ(QuorKX_Stop(), 0);
  g_created.clear();
  UnityRenderEvent(0);  // an empty registry
}

// ---------------------------------------------------------------------------------------------------
// Camera modules over a connected virtual headset (in a fresh process: the camera devices are built once
// per process, from the recording named when they are first asked for)

#ifdef QUORKX_TEST_WITH_CAMERA

// Runs in the child process; its failures are its exit code.
void cameraModulesReadTheCalibration(const std::string& recording)
{
  ::setenv("QUORKX_VR_RECORDING", recording.c_str(), 1);
  Tessaro_Log::SetMemoryCapture(true);
  ASSERT_EQ(QuorKX_Initial(), 0);
  double values[QUORKX_CAMERA_PARAM_COUNT];
  ASSERT_EQ(QuorKX_GetCameraParams(values), 0);
  // Reading the parameters does not load the calibration; they stay zero until a camera module is
  // created.
  EXPECT_EQ(values[0], 0.0);  // nothing before the first camera module

  const int seeThrough = create(ModuleType_SeeThrough);
  const int camera = create(ModuleType_CameraDevice);
  ASSERT_EQ(seeThrough, 0);
  ASSERT_EQ(camera, 2);
  InterfaceTestModule* s = module(seeThrough);
  EXPECT_NE(s->m_ctx.cameraDevice, nullptr);
  EXPECT_EQ(s->m_ctx.cameraDevice, module(camera)->m_ctx.cameraDevice);  // the first device, both times

  // The 18 values: principal points and the extrinsics as in the file, the rectified focal length twice.
  const quorvr_test::CalibrationOptions file;
  ASSERT_EQ(QuorKX_GetCameraParams(values), 0);
  // The 18 values are laid out as two horizontal and two vertical principal points (0 to 3), the
  // focal length twice (4 and 5), nine rotation values (6 to 14) and three translation values (15
  // to 17).
  const double expected[] = {file.cx[0], file.cx[1], file.cy[0], file.cy[1]};
  for (int k = 0; k < 4; ++k) EXPECT_EQ(values[k], expected[k]) << k;
  // The rectified focal length is computed and does not stand in the file, so there is just a
  // rough lower bound for it; that both places hold the same number is checked exactly.
  EXPECT_GT(values[4], 100.0);
  EXPECT_EQ(values[4], values[5]);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(values[6 + k], file.rotation[k]) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(values[15 + k], file.translation[k]) << k;
  // Kept to compare with what the depth module is given at its start.
  const double focal = values[4];

  // Later modules receive that calibration: the undistortion module its image size at construction,
  // the depth module the focal length and the baseline in centimetres at start.
  const int undistortion = create(ModuleType_Undistortion);
  EXPECT_EQ(module(undistortion)->m_ctx.imageWidth, 612u);
  EXPECT_EQ(module(undistortion)->m_ctx.imageHeight, 460u);
  const int depth = createAndStart(ModuleType_Depth);
  const std::vector<ParamCall>& pushed = module(depth)->m_params;
  ASSERT_EQ(pushed.size(), 3u);
  EXPECT_EQ(pushed[0], (ParamCall{"SetInt", 4, 1.0}));
  EXPECT_EQ(pushed[1], (ParamCall{"SetDouble", 5, focal}));
  EXPECT_EQ(pushed[2].kind, "SetDouble");
  EXPECT_EQ(pushed[2].id, 6);
  // The horizontal translation changes its sign and is divided by 10, so -60 in the file would
  // arrive as 6. The comparison allows for rounding in that calculation.
  EXPECT_NEAR(pushed[2].number, -file.translation[0] / 10.0, 1e-9);

  // The see-through module gets the whole block by its own ids.
  ASSERT_EQ(QuorKX_StartModule(seeThrough), 0);
  const std::vector<ParamCall>& block = s->m_params;
  // One int for the mode and thirteen arrays.
  ASSERT_EQ(block.size(), 14u);
  EXPECT_EQ(block[0], (ParamCall{"SetInt", 200, 2.0}));  // the calibration mode of a processed file
  // The order is that of the pushes, not of the ids: 206 and 207 come before 204 and 205, and 210
  // and 211 before 208 and 209. Entry k of this list belongs to block[k + 1], because the mode
  // comes first.
  const int ids[] = {201, 202, 203, 206, 207, 204, 205, 210, 211, 208, 209, 212, 213};
  for (int k = 0; k < 13; ++k) {
    EXPECT_EQ(block[k + 1].kind, "SetDoubleArray");
    EXPECT_EQ(block[k + 1].id, ids[k]);
  }
  // The module recorded the address of the array, so this reads the interface's own calibration
  // after the start; it has to be done before the stop.
  const auto* principalX = static_cast<const double*>(block[1].pointer);
  EXPECT_EQ(principalX[0], file.cx[0]);
  EXPECT_EQ(principalX[1], file.cx[1]);
  // Entry 8 of the block is entry 7 of the id list, which is id 210.
  const auto* distortionLeft = static_cast<const double*>(block[8].pointer);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(distortionLeft[k], file.coeffs[0][k]) << k;
  ASSERT_EQ(QuorKX_StartModule(camera), 0);
  EXPECT_TRUE(module(camera)->m_params.empty());  // the camera device module takes no calibration here

  // Without the test modules the camera types still look for the device first, then get the module class
  // itself where it is built.
  g_hookEnabled.store(false);
  // A camera device is present in this process, so the answer can no longer be -1. It now depends
  // on whether the module class is in the build: 0 with it and 1011 without.
  int id = -1;
#ifdef QUORKX_TEST_WITH_CAMERA_MODULES
  EXPECT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &id), 0);
#else
  EXPECT_EQ(QuorKX_CreateModule(ModuleType_SeeThrough, &id), 1011);
#endif
  EXPECT_EQ(QuorKX_Stop(), 0);
}

TEST(InterfaceCameraTest, CameraModulesReadTheCalibrationThatLaterModulesReceive)
{
  // The devices are built once per process, so the checks need a process that has not asked for
  // them. In the threadsafe style the child runs this test body again from its beginning, so the
  // lines before EXPECT_EXIT are executed in both processes.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quorvr_test::ScratchFolder folder("recording");
  quorvr_test::RecordingOptions options;
  // The checks read the calibration and no images, so one frame is enough.
  options.frameCount = 1;
  quorvr_test::WriteRecording(folder.Path(), options);
  EXPECT_EXIT(
      {
        quortest::FreshProcessChecks checks;
        cameraModulesReadTheCalibration(folder.Path());
        checks.Exit();
      },
      ::testing::ExitedWithCode(0), "");
}

#endif  // QUORKX_TEST_WITH_CAMERA

}  // namespace
