// The binary interface between the monitor and the library of the product's client control.
//
// The library exports PvxCreateControl (PVX_FACTORY_SYMBOL). The monitor loads the library by its
// absolute path, asks the factory for the control's class and default interface, and then calls
// through the method table. Every entry returns a call status: 0 when the call itself worked,
// anything else when it failed (LastErrorText tells why); the method's own result code comes back
// through *result. Texts are UTF-8 and valid only during the call that passes or returns them.
//
// Threads: a control is created, used and released on one thread. While a call runs, the control
// keeps that thread's messages running through PvxHost::pump, so a timer of the caller may call
// CancelaOperacao from inside the running call.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PVX_ABI_VERSION 1u
#define PVX_FACTORY_SYMBOL "PvxCreateControl"

// Call statuses.
#define PVX_S_OK 0
#define PVX_E_FAIL ((int32_t)0x80004005)
#define PVX_E_NOINTERFACE ((int32_t)0x80004002)
#define PVX_E_CLASSNOTREG ((int32_t)0x80040154)
#define PVX_E_DISPID ((int32_t)0x80020003)  // no such property
#define PVX_E_TYPE ((int32_t)0x80020005)    // a value of the wrong type

// Property dispatch identifiers.
#define PVX_DISPID_IDARQUIVO 19
#define PVX_DISPID_IDCONSULTA 131
#define PVX_DISPID_NOMEMODULO 137
#define PVX_DISPID_RECARREGACONFIG 138
#define PVX_DISPID_VERSAOMODULOCLIENTE 202

typedef enum PvxValueType { PVX_TEXT = 1, PVX_BOOL = 2, PVX_INT32 = 3 } PvxValueType;

typedef struct PvxValue {
  int32_t type;      // a PvxValueType
  int32_t number;    // PVX_BOOL (0 or -1) and PVX_INT32
  const char* text;  // PVX_TEXT
} PvxValue;

typedef struct PvxHost {
  void* context;
  // Runs the calling thread's pending messages, waiting up to wait_ms for something to do.
  void (*pump)(void* context, uint32_t wait_ms);
} PvxHost;

typedef struct PvxControl PvxControl;

typedef struct PvxControlMethods {
  uint32_t abi_version;  // PVX_ABI_VERSION
  void (*Release)(PvxControl* self);
  int32_t (*SetProperty)(PvxControl* self, int32_t dispid, const PvxValue* value);
  int32_t (*GetProperty)(PvxControl* self, int32_t dispid, PvxValue* value);
  int32_t (*F_AbreSessao)(PvxControl* self, const char* contexto, const char* usuario,
                          const char* senha, int32_t* result);
  int32_t (*F_ADICIONAARQUIVO)(PvxControl* self, const char* arquivo, const char* descricao,
                               const char* origem, const char* destino, int32_t p5, int32_t p6,
                               int32_t p7, int16_t p8, int16_t p9, int32_t p10, int32_t p11,
                               int32_t* result);
  int32_t (*F_CONSULTAARQUIVOS)(PvxControl* self, const char* destino, const char* origem,
                                const char* nome, int32_t p4, int32_t p5, int32_t p6, double p7,
                                double p8, int16_t p9, int32_t p10, int16_t p11, int32_t p12,
                                int32_t p13, double p14, double p15, int32_t p16, int16_t p17,
                                int32_t p18, int16_t p19, int32_t p20, int32_t p21,
                                int32_t* result);
  int32_t (*F_OBTEMARQUIVO)(PvxControl* self, int32_t id_arquivo, const char* pasta,
                            int32_t* result);
  int32_t (*F_REMOVEARQUIVO)(PvxControl* self, int32_t id_arquivo, int32_t* result);
  int32_t (*F_FechaSessao)(PvxControl* self, int32_t* result);
  int32_t (*CancelaOperacao)(PvxControl* self);
  // The reason of the last failed status on this control; never null.
  const char* (*LastErrorText)(PvxControl* self);
} PvxControlMethods;

struct PvxControl {
  const PvxControlMethods* methods;
};

// Creates a control of class_id ("{...}") answering interface_id; *out is released by the caller
// with methods->Release. host stays valid for the control's life.
typedef int32_t (*PvxCreateControlFn)(const char* class_id, const char* interface_id,
                                      const PvxHost* host, PvxControl** out);

#ifdef __cplusplus
}  // extern "C"
#endif
