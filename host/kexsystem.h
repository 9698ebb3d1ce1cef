#pragma once
// The system instance behind the script object "KEXSYS": it owns the configuration (the INI
// property bank with the schema tree), the scanner, the default render parameters and the
// owner window used for dialogs. One exists per process from __ZQstart32 until "DESTROY".
#include <cstdint>
#include <memory>
#include <string>

#include "host/kexhostapi.h"

class KEXProp;
class KEXPropBank;
class KEXScanner;
class KEXRenderParams;

// An owner for an object whose type this layer does not see (the scanner, the render
// parameters): whoever fills the slot supplies the deleter along with the object.
template <typename T> using KEXOpaqueOwner = std::unique_ptr<T, void (*)(T*)>;

class KEXSystem {
public:
    // Builds the bank on the configuration file ("KEX32.INI" for the library), attaches the
    // schema, points the two measurement settings at fresh temporary files and makes the
    // default render parameters.
    KEXSystem(uintptr_t module_instance, uint32_t owner_window, const std::string& config_file = "KEX32.INI");
    // Deletes the scanner, the bank, the render parameters and the schema, in this order.
    virtual ~KEXSystem();
    KEXSystem(const KEXSystem&) = delete;
    KEXSystem& operator=(const KEXSystem&) = delete;

    uintptr_t ModuleInstance() const { return module_instance_; }
    uint32_t OwnerWindow() const { return owner_window_; }
    KEXPropBank& Bank() { return *bank_; }
    KEXProp& SchemaRoot() { return *schema_; }

    // Null until "INITTWAIN" succeeds.
    KEXScanner* Scanner() const { return scanner_.get(); }
    void SetScanner(KEXOpaqueOwner<KEXScanner> scanner);
    // The default render parameters every viewport copies its own from.
    KEXRenderParams* RenderParams() const { return render_params_.get(); }
    void SetRenderParams(KEXOpaqueOwner<KEXRenderParams> params);

private:
    uintptr_t module_instance_;
    uint32_t owner_window_;
    KEXOpaqueOwner<KEXScanner> scanner_;
    std::unique_ptr<KEXPropBank> bank_;
    KEXOpaqueOwner<KEXRenderParams> render_params_;
    std::unique_ptr<KEXProp> schema_;
};

// The process-wide system instance, or null (before __ZQstart32, after "DESTROY").
KEXSystem* SystemInstance();
// Replaces the process-wide instance (deleting the old one); null clears it.
void SetSystemInstance(std::unique_ptr<KEXSystem> system);

namespace kexhost {
// __ZQstart32's work: the host object with the owner, the system instance, the methods of
// "KEXSYS" in their declared order, SetObjectAttribute(object, 3) and RegisterGlobal.
void CreateKEXSystemObject(Object owner, uint32_t owner_window);
} // namespace kexhost
