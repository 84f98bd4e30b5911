#include "internal/activation_common.h"

#include "platform/base/debug.h"
#include "platform/automation/oaidl.h"
#include "platform/rpc/objbase.h"

namespace tavrik::com {

void Trace(REFCLSID clsid, const std::string& text) {
  OutputDebugStringA(("activation of " + GuidToString(clsid) + ": " + text + "\n").c_str());
}

bool ApartmentInitialized() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return CoGetApartmentType(&type, &qualifier) == S_OK;
}

HRESULT MarshalClassObject(IUnknown* object, std::vector<uint8_t>* bytes) {
  IUnknown* probe = nullptr;
  const bool factory = SUCCEEDED(object->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&probe)));
  if (probe) probe->Release();
  return CoMarshalInterface(bytes, factory ? IID_IClassFactory : IID_IUnknown, object, MSHCTX_LOCAL, nullptr,
                            MSHLFLAGS_TABLESTRONG);
}

HRESULT UnmarshalClassObject(const std::vector<uint8_t>& bytes, uid_t server, REFIID riid, void** ppv) {
  return CoUnmarshalInterfaceFrom(bytes.data(), bytes.size(), server, riid, ppv);
}

void ReleaseClassObjectMarshal(const std::vector<uint8_t>& bytes) { CoReleaseMarshalData(bytes.data(), bytes.size()); }

bool PublisherGone(HRESULT hr) {
  return hr == RPC_E_SERVER_DIED_DNE || hr == RPC_E_SERVER_DIED || hr == RPC_E_DISCONNECTED ||
         hr == CO_E_OBJNOTCONNECTED || hr == RPC_E_INVALID_OBJREF;
}

}  // namespace tavrik::com
