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
 * linkage. The loader of a module image finds the descriptor by its name,
 * __this_module; a module linked into a program is handed to the kernel
 * through the accessor. Nothing depends on a static constructor.
 *
 * EXPORT_SYMBOL(name) in any unit of the module puts an entry into the
 * module's own symbol table (the section x_ksymtab of its image, which the
 * descriptor spans); the kernel adds the table to its symbols while the
 * module is loaded (from just before its entry runs until it has been
 * unloaded), and nothing of it stays behind in the kernel once the image is
 * gone. */
#ifndef X_MODULE_H
#define X_MODULE_H

#include "x_typedef.h"

#ifdef DRVUART_KERNEL
/* The kernel flavour. The kernel's loader knows a module by the descriptor
 * that Kbuild generates for it (the kernel's own __this_module), and its
 * entry and exit are the layer's: they run the driver's through the
 * driver's descriptor, drvuart_this_module, which the accessor that
 * MODULE_DESCRIPTOR defines hands over. THIS_MODULE names the driver's
 * descriptor. The kernel's exports are made by the layer's C (the tools
 * that version them read C, not C++): here EXPORT_SYMBOL only records the
 * name in a section that the module's final link discards, and the build
 * checks that the layer exports exactly those names. The information
 * strings go into the module's .modinfo, as the kernel's do. */
struct X_KTAG(module) {
  const char* name;
  int (*init)(void);  /* run by the load; the module stays loaded only when it returns 0 */
  void (*exit)(void); /* run by the unload */
};

#ifndef X_KERNEL_LAYER
typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

X_BEGIN_DECLS
extern struct module drvuart_this_module;
X_END_DECLS

#define THIS_MODULE (&drvuart_this_module)

#define module_init(fn) static const initcall_t _x_module_initcall = (fn)
#define module_exit(fn) static const exitcall_t _x_module_exitcall = (fn)

#define MODULE_DESCRIPTOR(accessor, modname)                                                \
  struct module drvuart_this_module = {(modname), _x_module_initcall, _x_module_exitcall}; \
  X_EXTERN_C struct module* accessor(void) { return &drvuart_this_module; }

#define X_MODULE_CAT2(a, b) a##b
#define X_MODULE_CAT(a, b) X_MODULE_CAT2(a, b)

#define EXPORT_SYMBOL(sym)                                                                     \
  static_assert(sizeof(&(sym)) != 0, #sym);                                                    \
  static const char _x_export_##sym[] __attribute__((used, section(".discard.drvuart_exports"))) = #sym

#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

#define X_MODINFO(tag, s)                                                                         \
  static const char X_MODULE_CAT(_x_modinfo_, __LINE__)[] __attribute__((used, section(".modinfo"), \
                                                                          aligned(1))) = tag "=" s
#define MODULE_LICENSE(s) X_MODINFO("license", s)
#define MODULE_AUTHOR(s) X_MODINFO("author", s)
#define MODULE_DESCRIPTION(s) X_MODINFO("description", s)
#endif /* !X_KERNEL_LAYER */

#else /* host */

typedef int (*initcall_t)(void);
typedef void (*exitcall_t)(void);

struct kernel_symbol;

struct module {
  const char* name;
  initcall_t init;  /* run by the load; the module stays loaded only when it returns 0 */
  exitcall_t exit;  /* run by the unload; a module without one cannot be unloaded */
  /* The module's exported symbols: [syms, syms_end), entries of other
   * modules linked into the same program skipped by their owner. */
  const struct kernel_symbol* syms;
  const struct kernel_symbol* syms_end;
};

/* One exported symbol, in the module's table. */
struct kernel_symbol {
  const char* name;
  const void* value;
  struct module* owner;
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

/* Looks a symbol up among the loaded modules' exports and takes a reference
 * on its owner (NULL when no loaded module exports it); symbol_put drops it. */
const void* __symbol_get(const char* name);
void __symbol_put(const char* name);

X_END_DECLS

#define THIS_MODULE (&__this_module)

#define module_init(fn) static const initcall_t _x_module_initcall = (fn)
#define module_exit(fn) static const exitcall_t _x_module_exitcall = (fn)

/* The linker's bounds of the table section in this image (absent, so NULL,
 * when no unit exports anything); hidden, so each image sees its own. */
X_BEGIN_DECLS
extern const struct kernel_symbol __start_x_ksymtab[] __attribute__((weak, visibility("hidden")));
extern const struct kernel_symbol __stop_x_ksymtab[] __attribute__((weak, visibility("hidden")));
X_END_DECLS

#define MODULE_DESCRIPTOR(accessor, modname)                                                  \
  struct module __this_module = {(modname), _x_module_initcall, _x_module_exitcall, __start_x_ksymtab, \
                                 __stop_x_ksymtab};                                               \
  X_EXTERN_C struct module* accessor(void) { return &__this_module; }

#define X_MODULE_CAT2(a, b) a##b
#define X_MODULE_CAT(a, b) X_MODULE_CAT2(a, b)

#define EXPORT_SYMBOL(sym)                                                                     \
  static const struct kernel_symbol _x_ksym_##sym __attribute__((used, section("x_ksymtab"), aligned(sizeof(void*)))) = { \
      #sym, (const void*)&(sym), THIS_MODULE}

#define EXPORT_SYMBOL_GPL(sym) EXPORT_SYMBOL(sym)

/* Module information strings: kept for the reader, not used by the loader. */
#define MODULE_LICENSE(s) static const char X_MODULE_CAT(_x_modinfo_license_, __LINE__)[] __attribute__((used)) = (s)
#define MODULE_AUTHOR(s) static const char X_MODULE_CAT(_x_modinfo_author_, __LINE__)[] __attribute__((used)) = (s)
#define MODULE_DESCRIPTION(s) \
  static const char X_MODULE_CAT(_x_modinfo_description_, __LINE__)[] __attribute__((used)) = (s)

#endif /* DRVUART_KERNEL */

#endif /* X_MODULE_H */
