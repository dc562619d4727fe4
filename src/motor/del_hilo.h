#pragma once
// An object per thread, destroyed when its thread ends. With mingw-w64 a
// thread_local object's destructor runs after its storage has been freed, so
// on Windows these live on the heap and a thread key destroys them; elsewhere
// callers keep to thread_local.
#include <pthread.h>

namespace tresol::motor {

template <typename T>
class DelHilo {
 public:
  DelHilo() { pthread_key_create(&clave_, [](void* p) { delete static_cast<T*>(p); }); }
  DelHilo(const DelHilo&) = delete;
  DelHilo& operator=(const DelHilo&) = delete;

  // The calling thread's object, made at its first use.
  T& get() {
    void* p = pthread_getspecific(clave_);
    if (!p) {
      p = new T();
      pthread_setspecific(clave_, p);
    }
    return *static_cast<T*>(p);
  }

 private:
  pthread_key_t clave_;
};

}  // namespace tresol::motor
