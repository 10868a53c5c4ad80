// The client's system service: its product version and whether it runs in
// tmm mode. Immutable once made; safe from any thread.
#ifndef HOSTLIBS_DVOUNIFIED_SYSTEM_SERVICE_H_
#define HOSTLIBS_DVOUNIFIED_SYSTEM_SERVICE_H_

#include <memory>

#include "hostlibs/dvounified/unified_service.h"

namespace DVOUnified {

class ProductVersion {
 public:
  ProductVersion(unsigned major, unsigned minor, unsigned build, unsigned revision)
      : major_(major), minor_(minor), build_(build), revision_(revision) {}
  unsigned getMajor() const { return major_; }
  unsigned getMinor() const { return minor_; }
  unsigned getBuild() const { return build_; }
  unsigned getRevision() const { return revision_; }

 private:
  unsigned major_, minor_, build_, revision_;
};

class ProductInfo {
 public:
  explicit ProductInfo(std::shared_ptr<ProductVersion> version) : version_(std::move(version)) {}
  // May be empty when the client does not know its version.
  std::shared_ptr<ProductVersion> getVersion() const { return version_; }

 private:
  std::shared_ptr<ProductVersion> version_;
};

class SystemService : public UnifiedService {
 public:
  virtual std::shared_ptr<ProductInfo> getProductInfo() = 0;
  virtual bool isTmmMode() = 0;
};

class SystemServiceImpl : public SystemService {
 public:
  SystemServiceImpl(std::shared_ptr<ProductInfo> info, bool tmm) : info_(std::move(info)), tmm_(tmm) {}
  std::shared_ptr<ProductInfo> getProductInfo() override { return info_; }
  bool isTmmMode() override { return tmm_; }

 private:
  const std::shared_ptr<ProductInfo> info_;
  const bool tmm_;
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_SYSTEM_SERVICE_H_
