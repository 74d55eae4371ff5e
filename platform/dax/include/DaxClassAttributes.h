#ifndef DAX_CLASS_ATTRIBUTES_H
#define DAX_CLASS_ATTRIBUTES_H

#include "DaxInterfaces.h"
#include "IDaxEventSink.h"
#include "IDaxOptions.h"
#include "IDaxPool.h"

/// The context an object passes on to the objects it creates. Members are
/// borrowed pointers; an object that keeps them takes its own references.
struct DaxClassIO {
  IDaxEventSink* events;           ///< Notification target (first member).
  IDaxPool* pool;                  ///< Metapool carrying configuration or results.
  IDaxUnknown* context;            ///< The engine's context object (third member).
  IDaxOptions* options;            ///< Options object.
  IDaxUnknown* callback_registry;  ///< Registry of engine callbacks.
};

/// The record a factory receives with a creation request. Every pointer may
/// be null; texts are borrowed for the duration of the call.
struct DaxClassAttributes {
  const char* iid;         ///< Requested interface identifier (text).
  const char* url;         ///< URL of the object to create.
  const char* params;      ///< Parameter text of the request.
  const char* class_name;  ///< Class asked for by name (device registry, CreateInstance).
  IDaxUnknown* source;     ///< Object the new one sits on (a navigator's track).
  IDaxUnknown* outer;      ///< Aggregating object, if any.
  uint32_t flags;          ///< Creation flags.
  DaxClassIO io;           ///< Notification target, metapool, context, options, callbacks.
  IDaxTaskSource* task_source;  ///< Task the request belongs to (borrowed), or null: objects
                                ///< attach to it while they work and stop when it is cancelled.
};

#endif  // DAX_CLASS_ATTRIBUTES_H
