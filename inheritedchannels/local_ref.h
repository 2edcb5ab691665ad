// A JNI local reference that is deleted when its scope ends, on every path.
#pragma once

#include <jni.h>

template <typename T>
struct LocalRef {
  JNIEnv* env;
  T ref;
  LocalRef(JNIEnv* e, T r) : env(e), ref(r) {}
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  ~LocalRef() {
    if (ref != nullptr) env->DeleteLocalRef(ref);
  }
};
