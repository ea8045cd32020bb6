module kiv_ipc/examples/hosts/go

go 1.19
