#pragma once
// An object per thread, destroyed when its thread ends. With mingw-w64 a
// thread_local object's destructor runs after its storage has been freed, so
// on Windows these live on the heap and a thread key destroys them; elsewhere
// callers keep to thread_local. The key is made with the holder: winpthreads
// ends a thread's objects in the order their keys were made, so a holder that
// must end after another is made after it (a function's static one is made at
// its first call, as in del_hilo() below).
#include <pthread.h>

namespace tresol::base {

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

// The calling thread's T, made at its first use there: one per type.
template <typename T>
T& del_hilo() {
#ifdef _WIN32
  static DelHilo<T> objetos;
  return objetos.get();
#else
  thread_local T objeto;
  return objeto;
#endif
}

}  // namespace tresol::base
