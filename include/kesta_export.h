/* Marks a function of the system's shared libraries for export. Everything else in the
 * libraries stays hidden, so their dynamic symbol tables hold exactly the exported names. */
#pragma once

#define KESTA_EXPORT __attribute__((visibility("default")))

/* The driver library's functions carry a leading underscore in the symbol table: the C name
 * stays as the system calls it, the asm label gives the exported symbol. */
#define KESTA_DRIVER_SYMBOL(name) __asm__("_" #name)
