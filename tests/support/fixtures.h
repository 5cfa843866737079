// Fixtures shared by the host tests.
#pragma once
