// Finding, opening and closing keys.
#include "common.h"
#include "qv_export.h"

using namespace tessik;

QV_EXPORT ULONG SKF_EnumDev(BOOL, LPSTR szNameList, ULONG* pulSize) {
  return Guarded([&]() -> Rc {
    if (!pulSize) return SAR_INVALIDPARAMERR;
    std::vector<char> hid, scsi;
    if (BuildNameList(FindHidKeys(), &hid) != SAR_OK || BuildNameList(FindScsiKeys(), &scsi) != SAR_OK)
      return SAR_FAIL;
    // Finding no key of either kind is a failure, not an empty list.
    if (hid.empty() && scsi.empty()) return SAR_FAIL;
    // Each list ends with an extra zero, which in the middle would end the joined list early.
    // "A",0,0 and "B",0,0 become "A",0,"B",0,0: five bytes, one closing zero. When just one list
    // has names it keeps its own ending.
    if (!hid.empty() && !scsi.empty()) hid.pop_back();
    hid.insert(hid.end(), scsi.begin(), scsi.end());
    return Deliver(reinterpret_cast<const uint8_t*>(hid.data()), hid.size(), szNameList, pulSize);
  });
}

QV_EXPORT ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev) {
  return Guarded([&]() -> Rc {
    if (!phDev) return SAR_INVALIDPARAMERR;
    *phDev = nullptr;
    std::shared_ptr<KeyDevice> dev;
    Rc rc = ConnectKey(szName, &dev);
    if (rc != SAR_OK) return rc;
    // The handle table takes over this reference, so the key stays open after the function
    // returns.
    return MakeHandle(std::move(dev), HandleType::Device, phDev) ? SAR_OK : SAR_FAIL;
  });
}

QV_EXPORT ULONG JOV_OpenKey(LPSTR szName, DEVHANDLE* phDev) { return SKF_ConnectDev(szName, phDev); }

// A handle that is not an open key closes nothing.
QV_EXPORT ULONG SKF_DisConnectDev(DEVHANDLE hDev) {
  if (!DeviceRemoved(hDev)) ReleaseHandle(hDev, HandleType::Device);
  return SAR_OK;
}

// The library keeps no status between calls.
QV_EXPORT UINT16 SKF_GetDevLastErr(void) { return 0; }
