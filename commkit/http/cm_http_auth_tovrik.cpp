#include "commkit/http/cm_http_auth_tovrik.h"

ICmHttpAuthInfoGetter* CmGetTovrikAuthInfoGetter() { return nullptr; }
