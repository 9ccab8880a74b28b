// The core library's event system: one process-wide manager of named event handlers. Code reports
// information, warnings and errors through a handler as event records with a numeric code; the handler
// hands each record to the callbacks registered for its type, in byte order of the callbacks' names.
// Built-in callbacks print the event as one line on the console, append the same line to a text file,
// and turn an error event into an exception (the default handler carries the last one, so an error
// raised there ends the raising operation).
//
// This is not the module framework's logging library: the reconstruction, depth meshing and refinement
// libraries report through these handlers, and the reconstruction module reads them.
#pragma once

#include <string>

#include "QuorCoreLibExport.h"

class IEventHandler;

// What a callback receives; valid only during the call.
struct EventData {
  int type = 0;                     // 0 information, 1 warning, 2 error
  unsigned int code = 0;            // chosen by the raiser
  std::string timeStamp;            // local time of raising, "%Y-%m-%d %H:%M:%S"
  std::string message;              // may be empty
  std::string location;             // "Qualified::Method:line"; empty for information events
  IEventHandler* source = nullptr;  // the raising handler, not owned
};

using EventCallbackFn = void (*)(const EventData*);

// One named channel of events. Handlers are made only by the manager.
class QUOR_CORE_API IEventHandler {
public:
  IEventHandler();
  IEventHandler(const IEventHandler&);
  virtual ~IEventHandler();
  IEventHandler& operator=(const IEventHandler&);

  // A disabled handler drops every event: no record, no queueing, no callback, no exception.
  virtual void SetEnabled(bool enabled) = 0;
  // Non-zero: information events wait in the queue; back to 0 delivers them first.
  virtual void SetQueued(int queued) = 0;
  virtual void Flush() = 0;
  virtual void EnableStdOut(bool on) = 0;
  virtual void EnableTextOut(bool on) = 0;
  // The file that the text printer appends to.
  virtual void SetTextOutPath(const std::string& path) = 0;
  // Info(0, message, 2).
  virtual void Log(const std::string& message) = 0;
  // Only levels 2 and above are delivered.
  virtual void Info(unsigned int code, const std::string& message, int level) = 0;
  virtual void Warning(unsigned int code, const std::string& message, const std::string& location) = 0;
  virtual void Error(unsigned int code, const std::string& message, const std::string& location) = 0;
  // level selects the table of event type 0, 1 or 2; any other level does nothing. A callback of the
  // same name in that table is replaced.
  virtual void AddCallback(int level, const std::string& name, EventCallbackFn callback) = 0;
  virtual void RemoveCallback(int level, const std::string& name) = 0;
  virtual const std::string& GetName() = 0;
};

class QUOR_CORE_API IEventHandlerManager {
public:
  IEventHandlerManager();
  IEventHandlerManager(const IEventHandlerManager&);
  virtual ~IEventHandlerManager();
  IEventHandlerManager& operator=(const IEventHandlerManager&);

  // Never null. Named "Def_Handler" until renamed; prints every event on the console and throws every
  // error after printing it.
  virtual IEventHandler* GetDefaultHandler() = 0;
  // A fresh handler (enabled, no outputs, no callbacks) under the name. A handler it replaces stays
  // usable through earlier pointers until the manager is released.
  virtual IEventHandler* CreateHandler(const std::string& name) = 0;
  // Null when no handler was created under the name; the default handler is not found here.
  virtual IEventHandler* GetHandler(const std::string& name) = 0;
  virtual void SetDefaultHandlerName(const std::string& name) = 0;

  // The process-wide manager, built on the first call.
  static IEventHandlerManager* CreateHandlerManager();
  // Destroys the manager with all its handlers (queued information is delivered on the way); the next
  // CreateHandlerManager builds a fresh one.
  static void ReleaseHandlerManager();
};
