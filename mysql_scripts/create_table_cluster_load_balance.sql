-- 负载均衡分组
create table if not exists `load_balance` (
    `id` int unsigned not null auto_increment comment '分组ID 1-默认分组',
    `corrupt_check` tinyint unsigned not null default 0 comment '故障检测启用状态 0-未启用 1-启用',
    `load_name` char(64) not null default '' comment '分组名称',
    `dns_name` text not null comment 'DNS服务商名称',
    `load_method` char(32) not null default '' comment '负载均衡方式 region-地区 weight-权重 dns-dns轮询',
    `nodes` text not null comment '分组节点列表（JSON）',
    `ps` text not null comment '备注',
    `create_time` int unsigned not null default 0 comment '添加时间',
    primary key (`id`),
    key `idx_LoadDnsName` (`load_name`),
    key `idx_corruptCheck` (`corrupt_check`)
) charset=utf8mb4 comment '负载均衡分组';
