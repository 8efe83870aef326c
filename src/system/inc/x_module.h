/* Module information: the module descriptor, its entry and exit, the owner
 * reference that open files hold, and exported symbols.
 *
 * A module unit declares its entry and exit and then its descriptor:
 *
 *   module_init(drvuart_init);
 *   module_exit(drvuart_exit);
 *   MODULE_DESCRIPTOR(drvuart_module, "drvuart");
 *
 * MODULE_DESCRIPTOR defines the descriptor __this_module (THIS_MODULE names
 * it, e.g. as the owner of a file-operations table) and an accessor with C
 * linkage through which the kernel is told to load it. The descriptor is a
 * constant record that the loader reaches through that accessor, so nothing
 * depends on a static constructor surviving the link of a static library.
 *
 * EXPORT_SYMBOL(name) in any unit of the module adds name to the kernel's
 * symbol table while the module is loaded (from just before its entry runs
 * until it has been unloaded). */
#ifndef X_MODULE_H
#define X_MODULE_H

#include "x_typedef.h"

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

struct module {
  const char* name;
  initcall_t init;  /* run by the load; the module stays loaded only when it returns 0 */
  exitcall_t exit;  /* run by the unload; a module without one cannot be unloaded */
};

/* One exported symbol; the kernel links the entries of all units together. */
struct kernel_symbol {
  const char* name;
  const void* value;
  struct module* owner;
  struct kernel_symbol* next; /* kernel-private */
};

X_BEGIN_DECLS

/* The descriptor of the module being built (one module per program). */
extern struct module __this_module;

/* Owner references: an open file of a device whose table names the module,
 * and every symbol_get, hold one. try_module_get fails (0) once an unload
 * has begun. A NULL module is always available. */
int try_module_get(struct module* mod);
void module_put(struct module* mod);
unsigned int module_refcount(struct module* mod);

/* Adds an entry to the list of exported symbols; used by EXPORT_SYMBOL
 * during static initialisation. Returns 0. */
int x_kernel_export_symbol(struct kernel_symbol* sym);

/* Looks a symbol up among the loaded modules' exports and takes a reference
 * on its owner (NULL when no loaded module exports it); symbol_put drops it. */
const void* __symbol_get(const char* name);
void __symbol_put(const char* name);

X_END_DECLS

#define THIS_MODULE (&__this_module)

#define module_init(fn) static const initcall_t _x_module_initcall = (fn)
#define module_exit(fn) static const exitcall_t _x_module_exitcall = (fn)

#define MODULE_DESCRIPTOR(accessor, modname)                              \
  struct module __this_module = {(modname), _x_module_initcall, _x_module_exitcall}; \
  X_EXTERN_C struct module* accessor(void) { return &__this_module; }

#define X_MODULE_CAT2(a, b) a##b
#define X_MODULE_CAT(a, b) X_MODULE_CAT2(a, b)

#define EXPORT_SYMBOL(sym)                                                              \
  static struct kernel_symbol _x_ksym_##sym = {#sym, (const void*)&(sym), THIS_MODULE, NULL}; \
  static const int _x_ksym_reg_##sym __attribute__((used)) = x_kernel_export_symbol(&_x_ksym_##sym)

#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

/* Module information strings: kept for the reader, not used by the loader. */
#define MODULE_LICENSE(s) static const char X_MODULE_CAT(_x_modinfo_license_, __LINE__)[] __attribute__((used)) = (s)
#define MODULE_AUTHOR(s) static const char X_MODULE_CAT(_x_modinfo_author_, __LINE__)[] __attribute__((used)) = (s)
#define MODULE_DESCRIPTION(s) \
  static const char X_MODULE_CAT(_x_modinfo_description_, __LINE__)[] __attribute__((used)) = (s)

#endif /* X_MODULE_H */
