# `cmake --install BUILD --prefix DIR` lays out the program folder as it runs:
#   DIR/bin/selvane and every library beside it (RUNPATH $ORIGIN), where the
#       program also keeps log/ and photo/ and looks for libWltRS.so and
#       allowed-origins;
#   DIR/QARVENModelsV5/, the face models, in the parent of the program's folder
#       where the engine looks for them (when the build made them);
#   DIR/udev/, the device rules, to be copied to /etc/udev/rules.d.

# What selvane binds when it loads, the outside components' stand-ins
# included: without any of them it does not start.
install(TARGETS selvane Prindle Oculen Nymbra Ravik Lentor Cryvel qvplatform qvui
        RUNTIME DESTINATION bin
        LIBRARY DESTINATION bin)
# The other deliverables, built by `cmake --build` without a target;
# scripts/run.sh builds only what selvane needs.
install(TARGETS Dactyr Tessik fpdriver_service_stand_in
        RUNTIME DESTINATION bin OPTIONAL
        LIBRARY DESTINATION bin OPTIONAL)
# The key file stays readable by its owner alone.
install(DIRECTORY ${QV_FACE_MODELS_DIR}/ DESTINATION QARVENModelsV5 USE_SOURCE_PERMISSIONS OPTIONAL)
install(FILES
          ${PROJECT_SOURCE_DIR}/fpdevice/udev/70-fingerprint-readers.rules
          ${PROJECT_SOURCE_DIR}/cardreader/udev/70-card-reader.rules
          ${PROJECT_SOURCE_DIR}/skfkey/udev/70-usb-key.rules
        DESTINATION udev)
