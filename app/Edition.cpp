#include "app/Edition.h"

#include "ui/Controls.h"

namespace edition {

QColor FormColor() {
#if VELKORA_ARCHIVING
    return ui::clBtnFace();
#else
    return QColor(166, 202, 240);
#endif
}

} // namespace edition
