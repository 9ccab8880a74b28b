// The release of one object the engine owns: the object leaves its member first, so that a second
// release (a later Destroy, the destructor, a retried build) finds nothing; then its own release of
// device memory runs and the object is deleted whatever that release throws. The first failure (of the
// test hook or of a release) is kept for the caller, which goes on with its other objects and reports it
// after them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace engine_detail {

using StageHook = std::function<void(const char* stage)>;

template <class T, class Release>
void ReleaseOwned(std::unique_ptr<T>& member, const char* stage, const StageHook& hook,
                  std::exception_ptr& failure, Release&& release)
{
  std::unique_ptr<T> object = std::move(member);
  if (!object) return;
  try {
    if (hook) hook(stage);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  // The object's own release runs even after a failure of the stage: not every object frees its device
  // memory when deleted.
  try {
    release(*object);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  object.reset();
}

template <class T>
void ReleaseOwned(std::unique_ptr<T>& member, const char* stage, const StageHook& hook,
                  std::exception_ptr& failure)
{
  ReleaseOwned(member, stage, hook, failure, [](T&) {});
}

// A step of a release that is not an owned object (a member's buffers): run even when the hook fails
// (nothing else would release them before the member's next use), the first failure kept.
template <class F>
void ReleaseStep(const char* stage, const StageHook& hook, std::exception_ptr& failure, F&& step)
{
  try {
    if (hook) hook(stage);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  try {
    step();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
}

}  // namespace engine_detail
