// A small COM Automation helper kit in the manner of DispHelper: late-bound
// calls on IDispatch objects described by a member text such as
// ".ExecQuery(%S)" and a result format such as "%o" or "%s".
//
// Formats (results and arguments):
//   %o  IDispatch*          (result: IDispatch**, released by the caller)
//   %s  narrow string in narrow mode, wide string in wide mode
//       (result: char** or wchar_t**, allocated by the kit, freed with SysFreeString)
//   %S  wide string         (result: wchar_t**, a BSTR, freed with SysFreeString)
//   %d  int                 (result: int*)
//   %b  BOOL                (result: BOOL*)
// A member is one name with an optional argument list: ".Name", ".Method(%S, %d)".
// Output locations are written only on success.
//
// When error reporting is on (dhToggleExceptions), every failing call is
// reported in an error message box before the call returns its HRESULT.
// The kit is meant for one thread, the one that called dhInitializeImp.
#pragma once

#include <windows.h>
#include <oaidl.h>

HRESULT dhInitializeImp(BOOL bInitializeCOM, BOOL bUnicode);
void dhUninitialize(BOOL bUninitializeCOM);

// Switches the kit's error reporting on or off; returns the previous setting.
BOOL dhToggleExceptions(BOOL bShow);

// Binds the object named by a moniker display name (szPathName), or creates
// an instance of szProgId when no path is given.
HRESULT dhGetObject(LPCWSTR szPathName, LPCWSTR szProgId, IDispatch** ppDisp);

HRESULT dhGetValue(LPCWSTR szIdentifier, void* pResult, IDispatch* pDisp, LPCOLESTR szMember, ...);

// Starts enumerating pDisp's collection (szMember null) or the collection that
// the member returns, through its _NewEnum.
HRESULT dhEnumBegin(IEnumVARIANT** ppEnum, IDispatch* pDisp, LPCOLESTR szMember, ...);

// S_OK and the next item as an object; S_FALSE when there is no further item.
HRESULT dhEnumNextObject(IEnumVARIANT* pEnum, IDispatch** ppDisp);

// Where reports go while error reporting is on. The default (null) shows a
// message box with the error icon, brought to the foreground. Embedders that
// run without a desktop, such as tests, may route the text elsewhere.
using dh_error_sink = void (*)(const wchar_t* text);
void dhSetErrorSink(dh_error_sink sink);
