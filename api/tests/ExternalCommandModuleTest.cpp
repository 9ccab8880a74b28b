/*
 * Pins down how a module that only sends commands behaves where other modules take parameters,
 * produce frames or run a thread. Its one output is the command subject, every parameter call
 * answers -1, and the lifecycle steps succeed without registering buffers in the pool.
 */
#include "quorkx/ExternalCommandModule.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "quorkx/FrameBufferPool.h"

namespace {

TEST(ExternalCommandModuleTest, IsACommandSourceThatIsNeverFoundAsAModule)
{
  ExternalCommandModule module;
  EXPECT_STREQ(module.m_name, "ExternalCommandModule");
  // Both calls must give the same object, so whoever links to the generic output receives the
  // commands.
  EXPECT_EQ(module.outputSubject(), &module.commandSubject());
  EXPECT_STREQ(module.commandSubject().m_name, "ExternalCommandModule");
  EXPECT_EQ(module.commandSubject().m_kind, Subject::kCommand);
  EXPECT_EQ(module.dataSubject(), nullptr);
  // Look-ups by id and type in the public interface must never match it.
  EXPECT_EQ(module.m_id, -1);
  EXPECT_EQ(module.m_moduleType, 0);
}

TEST(ExternalCommandModuleTest, EveryParameterIsRefused)
{
  ExternalCommandModule module;
  void* pointer = nullptr;
  double d = 0;
  float f = 0;
  int i = 0;
  bool b = false;
  const double doubles[2] = {1, 2};
  const float floats[2] = {1, 2};
  // One call for each getter and setter type, all capturing the locals by reference, so each
  // getter has a valid place to write.
  const std::function<int()> calls[] = {
      [&] { return module.GetParameterNativePtr(1, &pointer); },
      [&] { return module.GetParameterDoubleArray(1, &d); },
      [&] { return module.GetParameterDouble(1, &d); },
      [&] { return module.GetParameterString(1, &pointer); },
      [&] { return module.GetParameterFloatArray(1, &f); },
      [&] { return module.GetParameterFloat(1, &f); },
      [&] { return module.GetParameterInt(1, &i); },
      [&] { return module.GetParameterBool(1001, &b); },
      [&] { return module.SetParameterNativePtr(1, &i); },
      [&] { return module.SetParameterDoubleArray(1, doubles); },
      [&] { return module.SetParameterDouble(1, 1.0); },
      [&] { return module.SetParameterString(1, "x"); },
      [&] { return module.SetParameterFloatArray(1, floats); },
      [&] { return module.SetParameterFloat(1, 1.f); },
      [&] { return module.SetParameterInt(1002, 60); },
      [&] { return module.SetParameterBool(1001, true); },
  };
  int slot = 0;
  for (const auto& call : calls) EXPECT_EQ(call(), -1) << "parameter operation " << slot++;
  // The calls above include SetParameterBool(1001, true), and the refusal must also leave this
  // flag off.
  EXPECT_FALSE(module.m_pacingEnabled.load());
}

TEST(ExternalCommandModuleTest, LifecycleStepsSucceedWithoutOutputOrWork)
{
  // Empties the shared pool, so the group count below can only come from this module.
  FrameBufferPool::DestroyInstance();
  ExternalCommandModule module;
  EXPECT_EQ(module.initial(), 0);
  EXPECT_EQ(module.receiveRaw(nullptr, nullptr), 0);
  // Succeeds although there is nothing to describe; the count of 0 shows that no group was
  // registered.
  EXPECT_TRUE(module.createOutputDescriptors());
  EXPECT_EQ(FrameBufferPool::Instance()->GroupCount(), 0);

  std::thread thread;
  module.startThread(thread);
  EXPECT_TRUE(module.m_running.load());
  // Needed before the local thread object goes out of scope, as destroying a joinable std::thread
  // ends the program.
  thread.join();  // its body returns at once
  EXPECT_EQ(module.start(), 0);
  // The flag was true after startThread and must be false once start has returned.
  EXPECT_FALSE(module.m_running.load());
  EXPECT_EQ(module.threadEnd(), 0);
  EXPECT_EQ(module.release(), 0);
  FrameBufferPool::DestroyInstance();
}

}  // namespace
